#include "watchdog/http/http_response.h"

#include "common/log.h"
#include "common/time_text.h"

#include <chrono>

namespace tavro::watchdog {

std::string_view reason_phrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#x27;"; break;
            default: out += c;
        }
    }
    return out;
}

void Response::log_request(std::string_view last_field) const {
    log_info("HTTP - " + client_address_ + " - " + std::string(last_field));
}

void Response::send_response(int status) {
    log_request(latin1_for_log(request_.request_line));
    buffer_.resize(committed_);
    buffer_ += "HTTP/1.0 ";
    buffer_ += std::to_string(status);
    buffer_ += ' ';
    buffer_ += reason_phrase(status);
    buffer_ += "\r\n";
    send_header("Server", SERVER_HEADER_VALUE);
    send_header("Date", format_http_date(std::chrono::system_clock::now()));
}

void Response::send_header(std::string_view name, std::string_view value) {
    buffer_ += name;
    buffer_ += ": ";
    buffer_ += value;
    buffer_ += "\r\n";
}

void Response::end_headers() {
    buffer_ += "\r\n";
    committed_ = buffer_.size();
}

void Response::write(std::string_view body) {
    buffer_.resize(committed_);
    buffer_ += body;
    committed_ = buffer_.size();
}

void Response::send_error(int status, std::string_view message, std::string_view extra_header) {
    log_request(std::to_string(status));
    const std::string title = std::to_string(status) + " " + std::string(reason_phrase(status));
    const std::string page = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + title +
                             "</title></head>\n<body>\n<h1>" + title + "</h1>\n<p>" + escape_html(message) +
                             "</p>\n</body>\n</html>\n";
    send_response(status);
    send_header("Connection", "close");
    if (!extra_header.empty()) buffer_.append(extra_header).append("\r\n");
    send_header("Content-Type", "text/html;charset=utf-8");
    send_header("Content-Length", std::to_string(page.size()));
    end_headers();
    if (request_.method != "HEAD") write(page);
}

}  // namespace tavro::watchdog
