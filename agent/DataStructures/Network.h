// Network records: the network picture, interfaces, Wi-Fi and the network
// test, with the request bodies of the network settings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/Json.h"

namespace DataStructures {

// One network device. The system reader fills the first six fields; the
// network settings add the rest from NetworkManager's listing.
struct NetworkInterface {
    std::string Name;
    std::string Type;
    std::string State;
    std::string IPv4;
    std::string IPv6;
    std::string MAC;
    std::string Method;
    std::string Connection;
    std::string Gateway;
    std::vector<std::string> DNS;

    template <class V>
    void visit(V& v) {
        v("name", Name);
        v("type", Type);
        v("state", State);
        v("ipv4", IPv4);
        v("ipv6", IPv6);
        v("mac", MAC);
        v("method", Method);
        v("connection", Connection);
        v("gateway", Gateway);
        v("dns", DNS);
    }
};

struct NetworkState {
    bool LinkUp = false;
    std::string InterfaceName;
    std::string IPv4;
    std::string Gateway;
    std::string GatewayIPv6;
    std::vector<std::string> DNS;
    std::string SSID;
    int32_t WiFiSignalDbm = 0;
    bool BackendReachable = false;
    bool BackendKnown = false;
    bool DNSOK = false;
    std::vector<NetworkInterface> Interfaces;
    std::string ActiveInterface;
    std::string ActiveIPv4;
    int64_t MaintenancePort = 0;

    template <class V>
    void visit(V& v) {
        v("link_up", LinkUp);
        v("interface", InterfaceName);
        v("ipv4", IPv4);
        v("gateway", Gateway);
        v("gateway_ipv6", GatewayIPv6);
        v("dns", DNS, Json::kEmptyArray);
        v("ssid", SSID);
        v("wifi_signal_dbm", WiFiSignalDbm);
        v("backend_reachable", BackendReachable);
        v("backend_known", BackendKnown);
        v("dns_ok", DNSOK);
        v("interfaces", Interfaces, Json::kEmptyArray);
        v("active_interface", ActiveInterface);
        v("active_ipv4", ActiveIPv4);
        v("maintenance_port", MaintenancePort);
    }
};

// Body of the network test.
struct NetworkTestRequest {
    std::vector<std::string> Targets;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("targets", Targets);
    }
};

struct NetworkTestResult {
    std::vector<std::string> Lines;

    template <class V>
    void visit(V& v) {
        v("lines", Lines);
    }
};

// Body of joining a Wi-Fi network. PSK is a secret: never log it.
struct WiFiJoinRequest {
    std::string SSID;
    std::string PSK;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("ssid", SSID);
        v("psk", PSK);
    }
};

// One row of a Wi-Fi scan.
struct WiFiNetwork {
    std::string SSID;
    int32_t Signal = 0;
    std::string Security;
    bool InUse = false;

    template <class V>
    void visit(V& v) {
        v("ssid", SSID);
        v("signal", Signal);
        v("security", Security);
        v("in_use", InUse);
    }
};

// Body of configuring a network interface.
struct InterfaceConfigRequest {
    std::string Method;
    std::string Address;
    std::string Gateway;
    std::vector<std::string> DNS;

    bool Valid() const;

    template <class V>
    void visit(V& v) {
        v("method", Method);
        v("address", Address);
        v("gateway", Gateway);
        v("dns", DNS);
    }
};

}  // namespace DataStructures
