// The window ping on X11: _NET_WM_PING of the Extended Window Manager Hints (EWMH).
// A client message sent to one of the application's windows is answered by its event
// loop, which sends the message back to the root window; a frozen event loop never does.
#include "common/log.h"
#include "watchdog/liveness/probe.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace tavro::watchdog {
namespace {

using Clock = std::chrono::steady_clock;

template <typename T>
struct Freed {
    T* p;
    explicit Freed(T* reply) : p(reply) {}
    ~Freed() { std::free(p); }
    Freed(const Freed&) = delete;
    Freed& operator=(const Freed&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

std::string window_text(xcb_window_t window) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%x", window);
    return buf;
}

class WindowPingProbe final : public Probe {
public:
    explicit WindowPingProbe(double timeout_seconds) : timeout_seconds_(timeout_seconds) {}
    ~WindowPingProbe() override { disconnect(); }

    std::string_view name() const override { return "window_ping"; }

    ProbeOutcome check(int pid) override {
        if (!connect()) return ProbeOutcome::ok();  // no display: no window can be frozen on it
        std::vector<xcb_window_t> windows = pingable_windows_of(static_cast<uint32_t>(pid));
        if (xcb_connection_has_error(conn_)) {
            disconnect();  // the server went away; the next check connects afresh
            return ProbeOutcome::ok();
        }
        if (windows.empty()) return ProbeOutcome::ok();
        return ping(windows, static_cast<uint32_t>(pid));
    }

private:
    bool connect() {
        if (conn_ != nullptr) return true;
        int screen_number = 0;
        conn_ = xcb_connect(nullptr, &screen_number);
        if (xcb_connection_has_error(conn_)) {
            xcb_disconnect(conn_);
            conn_ = nullptr;
            if (!warned_) {
                warned_ = true;
                log_warning("window_ping: 無法連線到 X 顯示器 (DISPLAY=" +
                            std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") + ")，略過視窗檢查。");
            }
            return false;
        }
        warned_ = false;
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
        for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
        root_ = it.data->root;
        const char* names[] = {"_NET_WM_PID", "WM_PROTOCOLS", "_NET_WM_PING", "_NET_CLIENT_LIST"};
        xcb_intern_atom_cookie_t cookies[4];
        for (int i = 0; i < 4; ++i) {
            cookies[i] = xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
        }
        xcb_atom_t* atoms[] = {&net_wm_pid_, &wm_protocols_, &net_wm_ping_, &net_client_list_};
        for (int i = 0; i < 4; ++i) {
            Freed reply(xcb_intern_atom_reply(conn_, cookies[i], nullptr));
            *atoms[i] = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        }
        return true;
    }

    void disconnect() {
        if (conn_ != nullptr) xcb_disconnect(conn_);
        conn_ = nullptr;
    }

    // The window list of a window property (format 32), empty when it is missing.
    std::vector<xcb_window_t> window_list(xcb_window_t window, xcb_atom_t property) {
        Freed reply(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, window, property, XCB_ATOM_WINDOW, 0, 1 << 16), nullptr));
        if (!reply || reply->format != 32 || reply->type != XCB_ATOM_WINDOW) return {};
        auto* data = static_cast<xcb_window_t*>(xcb_get_property_value(reply.p));
        return {data, data + xcb_get_property_value_length(reply.p) / 4};
    }

    std::vector<xcb_window_t> children(xcb_window_t window) {
        Freed reply(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, window), nullptr));
        if (!reply) return {};
        xcb_window_t* data = xcb_query_tree_children(reply.p);
        return {data, data + xcb_query_tree_children_length(reply.p)};
    }

    // The top-level windows: those the window manager lists as its clients, or, without
    // such a list, the root's children and their children (the clients inside frames).
    std::vector<xcb_window_t> top_level_windows() {
        std::vector<xcb_window_t> windows = window_list(root_, net_client_list_);
        if (!windows.empty()) return windows;
        for (xcb_window_t child : children(root_)) {
            windows.push_back(child);
            for (xcb_window_t grandchild : children(child)) windows.push_back(grandchild);
        }
        return windows;
    }

    // The top-level windows whose _NET_WM_PID is `pid` and which take part in the ping
    // protocol. The requests go out together and the replies are collected after.
    std::vector<xcb_window_t> pingable_windows_of(uint32_t pid) {
        std::vector<xcb_window_t> candidates = top_level_windows();
        std::vector<xcb_get_property_cookie_t> pid_cookies;
        pid_cookies.reserve(candidates.size());
        for (xcb_window_t w : candidates) {
            pid_cookies.push_back(xcb_get_property(conn_, 0, w, net_wm_pid_, XCB_ATOM_CARDINAL, 0, 1));
        }
        std::vector<xcb_window_t> owned;
        for (size_t i = 0; i < candidates.size(); ++i) {
            // A window destroyed meanwhile answers with an error: it is simply not counted.
            Freed reply(xcb_get_property_reply(conn_, pid_cookies[i], nullptr));
            if (reply && reply->format == 32 && xcb_get_property_value_length(reply.p) == 4 &&
                *static_cast<uint32_t*>(xcb_get_property_value(reply.p)) == pid) {
                owned.push_back(candidates[i]);
            }
        }
        std::vector<xcb_get_property_cookie_t> protocol_cookies;
        for (xcb_window_t w : owned) {
            protocol_cookies.push_back(xcb_get_property(conn_, 0, w, wm_protocols_, XCB_ATOM_ATOM, 0, 64));
        }
        std::vector<xcb_window_t> pingable;
        for (size_t i = 0; i < owned.size(); ++i) {
            Freed reply(xcb_get_property_reply(conn_, protocol_cookies[i], nullptr));
            if (!reply || reply->format != 32) continue;
            auto* atoms = static_cast<xcb_atom_t*>(xcb_get_property_value(reply.p));
            int count = xcb_get_property_value_length(reply.p) / 4;
            for (int k = 0; k < count; ++k) {
                if (atoms[k] == net_wm_ping_) {
                    pingable.push_back(owned[i]);
                    break;
                }
            }
        }
        return pingable;
    }

    ProbeOutcome ping(const std::vector<xcb_window_t>& windows, uint32_t pid) {
        // The answers arrive at the root window. Selecting its substructure events only
        // while a ping is out keeps the connection quiet between checks.
        while (xcb_generic_event_t* stale = xcb_poll_for_event(conn_)) std::free(stale);
        const uint32_t listen = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &listen);
        const uint32_t token = ++token_;
        std::map<xcb_window_t, bool> answered;
        for (xcb_window_t w : windows) {
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = w;
            message.type = wm_protocols_;
            message.data.data32[0] = net_wm_ping_;
            message.data.data32[1] = token;  // echoed back: tells this round's answers from late ones
            message.data.data32[2] = w;
            xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
            answered[w] = false;
        }
        xcb_flush(conn_);

        size_t waiting = windows.size();
        const auto deadline =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds_));
        while (waiting > 0 && !xcb_connection_has_error(conn_)) {
            xcb_generic_event_t* event = xcb_poll_for_event(conn_);
            if (event == nullptr) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) break;
                pollfd fd{xcb_get_file_descriptor(conn_), POLLIN, 0};
                ::poll(&fd, 1, static_cast<int>(left.count()) + 1);
                continue;
            }
            Freed owned_event(event);
            if ((event->response_type & 0x7f) != XCB_CLIENT_MESSAGE) continue;
            auto* reply = reinterpret_cast<xcb_client_message_event_t*>(event);
            if (reply->type != wm_protocols_ || reply->format != 32 || reply->data.data32[0] != net_wm_ping_ ||
                reply->data.data32[1] != token) {
                continue;
            }
            auto it = answered.find(reply->data.data32[2]);
            if (it != answered.end() && !it->second) {
                it->second = true;
                --waiting;
            }
        }
        const uint32_t quiet = XCB_EVENT_MASK_NO_EVENT;
        xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &quiet);
        xcb_flush(conn_);
        if (xcb_connection_has_error(conn_)) {
            disconnect();
            return ProbeOutcome::ok();
        }
        if (waiting == 0) return ProbeOutcome::ok();
        std::string silent;
        for (const auto& [window, yes] : answered) {
            if (!yes) silent += (silent.empty() ? "" : ", ") + window_text(window);
        }
        char limit[32];
        std::snprintf(limit, sizeof limit, "%g", timeout_seconds_);
        return ProbeOutcome::failed("window " + silent + " of PID " + std::to_string(pid) +
                                    " did not answer _NET_WM_PING within " + limit + " s");
    }

    double timeout_seconds_;
    xcb_connection_t* conn_ = nullptr;
    bool warned_ = false;
    xcb_window_t root_ = 0;
    xcb_atom_t net_wm_pid_ = XCB_ATOM_NONE;
    xcb_atom_t wm_protocols_ = XCB_ATOM_NONE;
    xcb_atom_t net_wm_ping_ = XCB_ATOM_NONE;
    xcb_atom_t net_client_list_ = XCB_ATOM_NONE;
    uint32_t token_ = 0;
};

}  // namespace

std::unique_ptr<Probe> make_window_ping_probe(double timeout_seconds) {
    return std::make_unique<WindowPingProbe>(timeout_seconds);
}

}  // namespace tavro::watchdog
