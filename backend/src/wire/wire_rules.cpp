#include "wire_rules.h"

#include <iostream>

#include "disk_space.h"
#include "http_edge.h"
#include "http_wire.h"
#include "json_limits.h"
#include "../../../src/common/http_reasons.h"  // shared with the shell

namespace qm {

void install_wire_rules(WireServer& http, const RouteTable& table, WireRules wire) {
  EdgeRules rules;
  rules.check_host = wire.check_host;
  const RouteTable* routes = &table;
  // The requests answered before their body: the reception hands them to a worker as soon as their head is in.
  http.set_answers_from_head([rules, routes](const httplib::Request& req) {
    if (req.method == "OPTIONS" || check_edge(rules, req)) return true;
    const RouteEntry* route = routes->find(req.method, req.path);
    return announces_body(req) && (!route || check_route_body(req, takes_upload(*route)));
  });
  // What waits for nothing: /health (the shell's supervisor polls it, and must hear from a server whose workers all
  // wait out a lock or a recognition) and what is refused or answered from its head.
  http.set_answered_at_reception([rules](const httplib::Request& req) {
    return ((req.method == "GET" || req.method == "HEAD") && req.path == "/health") || req.method == "OPTIONS" ||
           check_edge(rules, req).has_value();
  });
  // The reception gathers no more of a body than its route takes; larger ones are kept beside the uploads.
  http.set_body_limit([routes](const httplib::Request& req) {
    const RouteEntry* route = routes->find(req.method, req.path);
    return route && is_upload(req, takes_upload(*route)) ? kMaxUploadBytes : kMaxJsonBodyBytes;
  });
  http.set_spill_folder(std::move(wire.spill_folder));
  http.set_pre_routing_handler([rules, routes](const httplib::Request& req, httplib::Response& res) {
    auto refusal = check_edge(rules, req);
    const RouteEntry* route = refusal || req.method == "OPTIONS" ? nullptr : routes->find(req.method, req.path);
    // No route reads the body it does not take: the library would buffer the whole of it before its 404. Nor one
    // larger than it takes: only uploads are streamed to a file, every other body is held whole to be read.
    if (!refusal && !route && req.method != "OPTIONS" && announces_body(req))
      refusal = Refusal{404, quillmar::http_reason_phrase(404)};
    if (!refusal && route) refusal = check_route_body(req, takes_upload(*route));
    if (refusal) {
      if (std::string origin = req.get_header_value("Origin"); !origin.empty() && allowed_origin(origin))
        res.set_header("Access-Control-Allow-Origin", origin);
      refuse_and_close(res, refusal->status, refusal->detail);
      return httplib::Server::HandlerResponse::Handled;
    }
    // A body without Content-Length is stopped at what its route takes while it streams.
    if (route) limit_unframed_body(is_upload(req, takes_upload(*route)) ? kMaxUploadBytes : kMaxJsonBodyBytes);
    if (req.method != "OPTIONS") return httplib::Server::HandlerResponse::Unhandled;
    res.status = 200;
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Accept, Range, Cache-Control, Last-Event-ID");
    res.set_header("Access-Control-Max-Age", "600");
    return httplib::Server::HandlerResponse::Handled;
  });
  http.set_post_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    std::string origin = req.get_header_value("Origin");
    if (!origin.empty() && allowed_origin(origin)) {
      res.set_header("Access-Control-Allow-Origin", origin);
      res.set_header("Access-Control-Expose-Headers", "Content-Disposition, Content-Length");
      res.set_header("Vary", "Origin");
    }
    send_body_in_place(req, res);
  });
  http.set_error_handler(httplib::Server::HandlerWithResponse([routes](const httplib::Request& req,
                                                                       httplib::Response& res) {
    // Reading the body failed on one of the connection's bounds, or on framing it cannot read as the library
    // does; the rest of the body is never read.
    if (BodyFault fault = current_body_fault(); fault != BodyFault::none) {
      const bool large = fault == BodyFault::too_large, malformed = fault == BodyFault::malformed;
      const int status = large ? 413 : malformed ? 400 : 408;
      const std::string what = malformed ? "malformed chunked framing"
                               : !large  ? "body not received in time"
                               : current_body_limit() == kMaxJsonBodyBytes ? too_large_text()
                                                                          : upload_too_large_text();
      const RouteEntry* route = routes->find(req.method, req.path);
      if (route && route->body_refusal)
        route->body_refusal(res, status, what);
      else
        send_error(res, status, large       ? "Request body too large: " + what
                                : malformed ? "Request body refused: " + what
                                            : "Request " + what);
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (!res.body.empty() || res.content_provider_ || res.status < 400)
      return httplib::Server::HandlerResponse::Unhandled;
    const char* reason = quillmar::http_reason_phrase(res.status);
    send_error(res, res.status, *reason ? reason : "Error");
    return httplib::Server::HandlerResponse::Handled;
  }));
  http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    try {
      std::rethrow_exception(ep);
    } catch (const HttpError& e) {
      if (!e.retry_after.empty()) res.set_header("Retry-After", e.retry_after);
      send_error(res, e.status, e.detail);
    } catch (const std::exception& e) {
      std::cerr << "ERROR:    " << req.method << " " << req.path << " failed: " << e.what() << std::endl;
      // A full disk is no fault of the request nor of the server: the same request goes through once there is room.
      const FailureAnswer answer = failure_answer(e);
      send_error(res, answer.status, answer.detail);
    } catch (...) {
      std::cerr << "ERROR:    " << req.method << " " << req.path << " failed" << std::endl;
      send_error(res, 500, "Internal error");
    }
  });
  http.set_logger(std::move(wire.logger));
  // Headers and body go out in separate writes; without this, Nagle's algorithm meets the client's delayed ACK
  // and every small answer waits ~40 ms.
  http.set_tcp_nodelay(true);
  http.set_payload_max_length(kMaxUploadBytes);
  http.set_keep_alive_max_count(1000);
}

}  // namespace qm
