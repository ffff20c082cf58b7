// The network the device is on, as the agent's network detectors see it: one face that plays both an
// organization's network and a hotel's.
//
// Over TLS it is the organization's inspecting proxy: it accepts any server name and presents a
// certificate of the organization CA (the CA whose certificate enrollment hands out), which is what the
// agent's trusted-network probe verifies; with "inspect" "foreign" it presents one of another CA instead,
// as a network whose interception is not the organization's. Every request there is answered
// "orgnet <host> <method> <target>". Over plain HTTP it serves the captive-portal detection page:
//
//   GET /hotspot-detect.html   "captive" "none": 200 with "Success"; "redirect": 302 to
//                              http://<Host>/portal/login; "page": 200 with a sign-in page without it
//   GET /portal/login          the portal's sign-in page
//
//   GET/POST /control/network  {"inspect":"org"|"foreign", "captive":"none"|"redirect"|"page"} -> the
//                              settings with the counters "detect_requests", "tls_handshakes",
//                              "tls_requests" and the "last_server_name" of a handshake. The face goes down
//                              and up through /control/fault
//                              {"face":"network","down":...}.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "devcloud/certs.h"
#include "devcloud/router.h"

namespace boost::asio::ssl {
class context;
}

namespace ambertide::devcloud {

inline constexpr std::string_view kDetectPath = "/hotspot-detect.html";
inline constexpr std::string_view kPortalPath = "/portal/login";

class NetworkDesk {
 public:
  // Requests on the face: the detection page and the portal over plain HTTP, the origin over TLS.
  HttpAnswer Serve(const HttpRequest& req);
  std::string ControlJson() const;
  HttpAnswer ControlPost(const HttpRequest& req);
  // Whether TLS clients get the other CA's certificate.
  bool Foreign() const;
  // A TLS handshake began, with this server name (empty: none was sent).
  void Hello(std::string server_name);

 private:
  mutable std::mutex mu_;
  std::string inspect_ = "org";
  std::string captive_ = "none";
  int64_t detect_requests_ = 0;
  int64_t tls_handshakes_ = 0;
  int64_t tls_requests_ = 0;
  std::string last_server_name_;
};

void AddNetworkRoutes(Router& network, Router& control, NetworkDesk& desk);

// The face's TLS: certificates of org_ca for loopback names, switched to a certificate of a CA made here
// while the desk says "foreign". The desk must outlive the context.
Result<std::shared_ptr<boost::asio::ssl::context>> NetworkTls(const CertAuthority& org_ca, NetworkDesk& desk);

}  // namespace ambertide::devcloud
