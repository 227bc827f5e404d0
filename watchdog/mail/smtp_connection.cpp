#include "watchdog/mail/smtp_connection.h"
#include "watchdog/mail/trust_store.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tavro::watchdog {
namespace {

using Clock = std::chrono::steady_clock;

// Name lookups block without a time limit of their own (a resolver that does not answer
// can hold them for minutes), so they run on a thread of their own and the exchange waits
// for them only until its deadline. A lookup that comes too late finishes unobserved.
struct Lookup {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::vector<SocketAddress> addresses;
    std::string greeting_name;
    std::exception_ptr failure;
};

std::shared_ptr<Lookup> start_lookup(const std::string& host, int port) {
    auto lookup = std::make_shared<Lookup>();
    std::thread([lookup, host, port] {
        std::vector<SocketAddress> addresses;
        std::string name;
        std::exception_ptr failure;
        try {
            try {
                addresses = resolve_address(host, port);
            } catch (const Failure& e) {
                throw SmtpError("cannot resolve the mail server '" + host + "': " + e.what());
            }
            name = local_greeting_name();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(lookup->mutex);
        lookup->addresses = std::move(addresses);
        lookup->greeting_name = std::move(name);
        lookup->failure = failure;
        lookup->done = true;
        lookup->done_cv.notify_all();
    }).detach();
    return lookup;
}

// The bytes a socket call moved, nullopt when it would have to wait (0 from a receive:
// the server closed).
std::optional<std::size_t> moved(const IoResult& r, const char* doing) {
    if (r.status == IoStatus::WouldBlock) return std::nullopt;
    if (r.status == IoStatus::Failed) throw SmtpError(std::string(doing) + " failed: " + socket_error_text(r.error));
    return r.bytes;
}

std::string openssl_text() {
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return "no further reason given";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

}  // namespace

struct SmtpConnection::Tls {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context{nullptr, SSL_CTX_free};
    std::unique_ptr<SSL, decltype(&SSL_free)> session{nullptr, SSL_free};
};

SmtpConnection::SmtpConnection(const std::string& host, int port, Deadline deadline) : deadline_(deadline) {
    auto lookup = start_lookup(host, port);
    std::vector<SocketAddress> addresses;
    {
        std::unique_lock lock(lookup->mutex);
        if (!lookup->done_cv.wait_until(lock, deadline_, [&] { return lookup->done; })) {
            throw SmtpError("looking up the mail server '" + host + "' took longer than the time limit");
        }
        if (lookup->failure) std::rethrow_exception(lookup->failure);
        addresses = lookup->addresses;
        greeting_name_ = lookup->greeting_name;
    }
    try {
        socket_ = connect_tcp(addresses, deadline_);
    } catch (const Failure& e) {
        throw SmtpError(std::string("cannot connect to the mail server: ") + e.what());
    }
    if (!socket_.is_open()) throw SmtpError("connecting to the mail server timed out");
}

SmtpConnection::~SmtpConnection() = default;

void SmtpConnection::wait(Direction direction, std::string_view doing) {
    bool ready = false;
    try {
        ready = wait_ready(socket_, direction, deadline_);
    } catch (const Failure& e) {
        throw SmtpError(std::string("waiting on the connection failed: ") + e.what());
    }
    if (!ready) {
        throw SmtpError("the time limit of the mail exchange ran out " + std::string(doing));
    }
}

std::size_t SmtpConnection::read_some(char* buffer, std::size_t size, std::string_view waiting_for) {
    const std::string doing = "while waiting for " + std::string(waiting_for);
    for (;;) {
        if (!tls_) {
            if (auto n = moved(receive_some(socket_, buffer, size), "reading from the mail server")) return *n;
            wait(Direction::Read, doing);
            continue;
        }
        std::size_t n = 0;
        SSL* ssl = tls_->session.get();
        if (SSL_read_ex(ssl, buffer, size, &n) == 1) return n;
        const int error = SSL_get_error(ssl, 0);
        if (wait_for_tls(error, doing)) continue;
        if (error == SSL_ERROR_ZERO_RETURN) return 0;
        if (error == SSL_ERROR_SYSCALL) {
            ERR_clear_error();
            return 0;  // an end of the stream without close_notify is still an end
        }
        throw SmtpError("reading through TLS failed: " + openssl_text());
    }
}

bool SmtpConnection::wait_for_tls(int ssl_error, std::string_view doing) {
    if (ssl_error == SSL_ERROR_WANT_READ) {
        wait(Direction::Read, doing);
        return true;
    }
    if (ssl_error == SSL_ERROR_WANT_WRITE) {
        wait(Direction::Write, doing);
        return true;
    }
    return false;
}

SmtpReply SmtpConnection::read_reply(std::string_view waiting_for) {
    auto refuse_long_line = [] {
        throw SmtpError("the mail server sent a reply line longer than " + std::to_string(SMTP_MAX_REPLY_LINE) +
                        " bytes");
    };
    SmtpReplyParser parser;
    for (;;) {
        auto end = input_.find('\n');
        if (end == std::string::npos) {
            if (input_.size() > SMTP_MAX_REPLY_LINE) refuse_long_line();
            char buffer[4096];
            std::size_t n = read_some(buffer, sizeof buffer, waiting_for);
            if (n == 0) {
                throw SmtpError("the mail server closed the connection while the client waited for " +
                                std::string(waiting_for));
            }
            input_.append(buffer, n);
            continue;
        }
        if (end > SMTP_MAX_REPLY_LINE) refuse_long_line();
        std::string_view line(input_.data(), end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        auto reply = parser.add_line(line);
        input_.erase(0, end + 1);
        if (reply) return std::move(*reply);
    }
}

void SmtpConnection::send_bytes(std::string_view bytes) {
    const char* doing = "while sending to the mail server";
    while (!bytes.empty()) {
        if (!tls_) {
            if (auto n = moved(send_some(socket_, bytes.data(), bytes.size()), "writing to the mail server")) {
                bytes.remove_prefix(*n);
            } else {
                wait(Direction::Write, doing);
            }
            continue;
        }
        std::size_t n = 0;
        SSL* ssl = tls_->session.get();
        if (SSL_write_ex(ssl, bytes.data(), bytes.size(), &n) == 1) {
            bytes.remove_prefix(n);
            continue;
        }
        // A write that must wait is repeated with the same bytes, as OpenSSL requires.
        if (!wait_for_tls(SSL_get_error(ssl, 0), doing)) {
            throw SmtpError("writing through TLS failed: " + openssl_text());
        }
    }
}

void SmtpConnection::send_line(std::string_view line) {
    std::string out(line);
    out += "\r\n";
    send_bytes(out);
}

void SmtpConnection::start_tls(const std::string& host) {
    if (!input_.empty()) {
        throw SmtpError("the mail server sent data after its STARTTLS reply, before the TLS handshake");
    }
    auto tls = std::make_unique<Tls>();
    tls->context.reset(SSL_CTX_new(TLS_client_method()));
    if (!tls->context) throw SmtpError("cannot set up TLS: " + openssl_text());
    SSL_CTX* ctx = tls->context.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The system's trusted authorities; SSL_CERT_FILE and SSL_CERT_DIR replace them.
    if (!load_trusted_authorities(ctx)) {
        throw SmtpError("cannot load the trusted certificate authorities: " + openssl_text());
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

    tls->session.reset(SSL_new(ctx));
    if (!tls->session) throw SmtpError("cannot set up TLS: " + openssl_text());
    SSL* ssl = tls->session.get();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) {
        // Not an IP address: check the certificate's DNS names and send the name (SNI).
        ERR_clear_error();
        if (SSL_set1_host(ssl, host.c_str()) != 1 || SSL_set_tlsext_host_name(ssl, host.c_str()) != 1) {
            throw SmtpError("cannot set up TLS for the host name '" + host + "': " + openssl_text());
        }
    }
    if (SSL_set_fd(ssl, static_cast<int>(socket_.native())) != 1) {
        throw SmtpError("cannot set up TLS: " + openssl_text());
    }
    const char* doing = "during the TLS handshake";
    tls_failed_ = true;
    for (;;) {
        if (SSL_connect(ssl) == 1) break;
        if (wait_for_tls(SSL_get_error(ssl, 0), doing)) continue;
        long verified = SSL_get_verify_result(ssl);
        if (verified != X509_V_OK) {
            ERR_clear_error();
            throw SmtpError(std::string("the mail server's certificate was not accepted: ") +
                            X509_verify_cert_error_string(verified));
        }
        throw SmtpError("the TLS handshake with the mail server failed: " + openssl_text());
    }
    tls_ = std::move(tls);
    tls_failed_ = false;
}

void SmtpConnection::quit_quietly() noexcept {
    if (tls_failed_) return;
    try {
        auto now = Clock::now();
        if (now >= deadline_) {
            // No time to wait: one attempt to hand the command over, then give up.
            if (!tls_) {
                send_some(socket_, "QUIT\r\n", 6);
            } else {
                std::size_t n = 0;
                SSL_write_ex(tls_->session.get(), "QUIT\r\n", 6, &n);
                ERR_clear_error();
            }
            return;
        }
        deadline_ = std::min(deadline_, now + std::chrono::seconds(5));
        send_line("QUIT");
        read_reply("the reply to QUIT");
    } catch (...) {
        ERR_clear_error();
    }
}

}  // namespace tavro::watchdog
