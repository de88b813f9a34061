// Where the proxies of a machine are configured, read afresh whenever a
// session is asked about a server:
//
// 1. The registry, HKEY_LOCAL_MACHINE\SOFTWARE\Halvern\QOR\Proxy: "Servers"
//    (REG_MULTI_SZ, proxies tried in order: "host:port" or a URL, credentials
//    allowed as in "http://user:password@host:port") and "Bypass" (REG_SZ, a
//    bypass list as platform/proxy_bypass.h reads it).
// 2. Else the environment of the service: the first of https_proxy,
//    HTTPS_PROXY, all_proxy, ALL_PROXY that is set and not empty; no_proxy (or
//    NO_PROXY) lists hosts reached directly: comma-separated names, each
//    matching the host itself and every name below it (".corp.example" and
//    "corp.example" alike), or "*" for every host.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qor_proxy {

struct ProxyConfiguration {
  std::vector<std::string> servers;  // empty: no proxy, always direct
  std::string bypass;                // registry bypass list
  std::string no_proxy;              // environment bypass list

  bool operator==(const ProxyConfiguration&) const = default;

  // The configuration in force now.
  static ProxyConfiguration Read();
  // True when `host` is to be reached directly.
  bool Bypasses(std::string_view host) const;
};

// The no_proxy rule on its own (see above).
bool MatchesNoProxy(std::string_view host, std::string_view no_proxy);

}  // namespace qor_proxy
