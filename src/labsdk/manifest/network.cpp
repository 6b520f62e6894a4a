// Networks and the address plan: the same plan the platform computes for
// every session, so that an author sees each machine's addresses up front.
#include <map>
#include <set>

#include "base/quote.h"
#include "labsdk/manifest/internal.h"

namespace manifest {

using base::failf;
using base::quote;

namespace {

// kMaxNetworks caps the networks list and kMaxInterfaces caps each machine's interfaces. Prefix
// lengths 16 to 28 are inclusive, so the smallest subnet, a /28, holds 14 host addresses.
constexpr std::size_t kMaxNetworks = 4;
constexpr std::size_t kMaxInterfaces = 4;
constexpr int kMinPrefixLen = 16;
constexpr int kMaxPrefixLen = 28;
// A subnet whose network address falls in this block is refused with a message naming the block,
// ahead of the more general range rule.
const Prefix kPlatformV4(Addr(0xAC100000), 12);                                           // 172.16.0.0/12
// A lab subnet must start inside one of these ranges. Because its prefix is at least /16, a subnet
// starting inside either range lies wholly inside it.
const Prefix kLabRanges[] = {Prefix(Addr(0x0A000000), 8), Prefix(Addr(0xC0A80000), 16)};  // 10/8, 192.168/16

// A network being resolved, and the text that names it in messages.
struct netCtx {
    // The network as it will appear in the Lab; specsOf moves it out at the end.
    NetworkSpec def;
    std::string where;
};

// One interface to place on a network.
struct ifaceRef {
    // machine indexes both machines and raw.Machines, which share an order; network indexes nets.
    std::size_t machine;
    std::size_t network;
    std::string label;  // the key that names the address in messages
    std::string raw;    // the declared address, empty when none
};

// Four spellings are refused: the shorthand subnet together with the networks list; a machine with
// both address and interfaces; interfaces without the networks list; and network.private in any
// case, because only the networks list can declare a private network.
base::Status refuseMixedSpellings(const rawLab& raw) {
    if (!raw.Network.Subnet.empty() && !raw.Networks.empty())
        return base::fail("manifest: network.subnet and networks are both set; declare one or the other");
    for (const auto& m : raw.Machines)
        if (!m.Address.empty() && !m.Interfaces.empty())
            return failf("manifest: machine {} sets both address and interfaces; declare one or the other",
                         quote(m.Name));
    if (raw.Networks.empty())
        for (const auto& m : raw.Machines)
            if (!m.Interfaces.empty())
                return failf("manifest: machine {} interfaces need the networks list", quote(m.Name));
    if (raw.Network.Private)
        return base::fail(
            "manifest: network.private needs the networks list; declare networks: [{name: ..., subnet: ..., private: "
            "true}]");
    return {};
}

base::Result<Prefix> validateSubnet(std::string_view key, std::string_view text, std::size_t machines) {
    auto p = Prefix::parse(text);
    if (!p) return failf("manifest: {} {} is not an IPv4 CIDR", key, quote(text));
    if (p->masked() != *p)
        return failf("manifest: {} {} is not a network address, write {}", key, quote(text), p->masked());
    if (p->bits() < kMinPrefixLen || p->bits() > kMaxPrefixLen)
        return failf("manifest: {} {} must have a prefix length of {}..{}", key, quote(text), kMinPrefixLen,
                     kMaxPrefixLen);
    if (kPlatformV4.contains(p->addr()))
        return failf("manifest: {} {} is inside {}, reserved for the platform; use 10.0.0.0/8 or 192.168.0.0/16", key,
                     quote(text), kPlatformV4);
    if (!kLabRanges[0].contains(p->addr()) && !kLabRanges[1].contains(p->addr()))
        return failf("manifest: {} {} must be inside 10.0.0.0/8 or 192.168.0.0/16", key, quote(text));
    std::int64_t hosts = (std::int64_t{1} << (32 - p->bits())) - 2;
    if (hosts < static_cast<std::int64_t>(machines) + 1)
        return failf("manifest: {} {} holds {} host addresses, too few for a gateway and {} machines", key, quote(text),
                     hosts, machines);
    return *p;
}

// The address that is never handed out: the gateway, or the network's
// first address on a network without one.
Addr reservedAddr(const NetworkSpec& n) { return n.Gateway.isValid() ? n.Gateway : n.Subnet.network().next(); }

base::Result<Addr> validateAddress(const std::string& machine, const ifaceRef& ref, const netCtx& net) {
    auto refuse = [&](const base::Error& reason) {
        return failf("manifest: machine {} {} {} {}", quote(machine), ref.label, quote(ref.raw), reason);
    };
    Addr a;
    if (ref.raw.find('/') == std::string::npos) {
        auto parsed = Addr::parse(ref.raw);
        if (!parsed) return refuse(base::Error("is not an IPv4 address"));
        a = *parsed;
    } else {
        auto parsed = Prefix::parse(ref.raw);
        if (!parsed) return refuse(base::Error("is not an IPv4 address"));
        if (parsed->bits() != net.def.Subnet.bits())
            return refuse(base::errorf("mask must be /{}, the subnet's", net.def.Subnet.bits()));
        a = parsed->addr();
    }
    if (!net.def.Subnet.contains(a))
        return failf("manifest: machine {} {} {} is outside {}", quote(machine), ref.label, quote(ref.raw), net.where);
    if (a == net.def.Subnet.network())
        return failf("manifest: machine {} {} {} is the subnet's network address", quote(machine), ref.label,
                     quote(ref.raw));
    if (a == net.def.Subnet.broadcast())
        return failf("manifest: machine {} {} {} is the subnet's broadcast address", quote(machine), ref.label,
                     quote(ref.raw));
    if (a == reservedAddr(net.def))
        return failf("manifest: machine {} {} {} is the lab gateway", quote(machine), ref.label, quote(ref.raw));
    return a;
}

// Places every reference: per network, the declared addresses first, then
// the free ones from the network's address + 2 upwards.
base::Status allocate(const std::vector<netCtx>& nets, const std::vector<ifaceRef>& refs,
                      std::vector<Machine>& machines) {
    // One address per reference, filled in network by network and applied to the machines once
    // every network is placed.
    std::vector<Addr> chosen(refs.size());
    for (std::size_t k = 0; k < nets.size(); k++) {
        std::map<Addr, std::size_t> taken;  // address -> machine
        // The first pass takes the declared addresses. Duplicates are caught only within this
        // network, so two machines may use the same address on different networks.
        for (std::size_t r = 0; r < refs.size(); r++) {
            const auto& ref = refs[r];
            if (ref.network != k || ref.raw.empty()) continue;
            const std::string& name = machines[ref.machine].Name;
            auto a = validateAddress(name, ref, nets[k]);
            if (!a) return base::fail(a.error());
            auto [it, fresh] = taken.emplace(*a, ref.machine);
            if (!fresh)
                return failf("manifest: machine {} {} {} duplicates machine {}", quote(name), ref.label, quote(ref.raw),
                             quote(machines[it->second].Name));
            chosen[r] = *a;
        }
        Addr reserved = reservedAddr(nets[k].def);
        Addr candidate = nets[k].def.Subnet.network().next().next();
        for (std::size_t r = 0; r < refs.size(); r++) {
            const auto& ref = refs[r];
            if (ref.network != k || !ref.raw.empty()) continue;
            while (taken.contains(candidate) || candidate == reserved) candidate = candidate.next();
            taken.emplace(candidate, ref.machine);
            chosen[r] = candidate;
        }
    }
    // Interfaces are appended in reference order, which is machine order and then each machine's
    // interface order. Address follows the first interface.
    for (std::size_t r = 0; r < refs.size(); r++) {
        Machine& m = machines[refs[r].machine];
        m.Interfaces.push_back(Interface{nets[refs[r].network].def.Name, chosen[r]});
        m.Address = m.Interfaces.front().Address;
    }
    return {};
}

// Moves each def out, so nets must not be read afterwards; both callers call this last.
std::vector<NetworkSpec> specsOf(std::vector<netCtx>& nets) {
    std::vector<NetworkSpec> out;
    out.reserve(nets.size());
    for (auto& n : nets) out.push_back(std::move(n.def));
    return out;
}

// The shorthand builds a single network named "default" with its gateway at network+1. Each
// machine gets one reference labelled "address", with an empty text when it declares none, so
// every machine is placed on that network.
base::Result<std::vector<NetworkSpec>> resolveShorthand(std::vector<Machine>& machines, const rawLab& raw) {
    auto subnet = validateSubnet("network.subnet", raw.Network.Subnet, machines.size());
    if (!subnet) return base::fail(subnet.error());
    std::vector<netCtx> nets(1);
    nets[0].def.Name = "default";
    nets[0].def.Subnet = *subnet;
    nets[0].def.Gateway = subnet->network().next();
    nets[0].where = fmt::format("network.subnet {}", *subnet);
    std::vector<ifaceRef> refs;
    for (std::size_t i = 0; i < machines.size(); i++) refs.push_back({i, 0, "address", raw.Machines[i].Address});
    if (auto st = allocate(nets, refs, machines); !st) return base::fail(st.error());
    return specsOf(nets);
}

// The listed networks: names, subnets, overlaps, gateways, attachments
// and settings.
base::Result<std::vector<netCtx>> parseNetworks(const rawLab& raw) {
    const auto& list = raw.Networks;
    // This function is reached only with a non-empty list, so only the upper bound applies here.
    if (list.size() > kMaxNetworks)
        return failf("manifest: labs support 1..{} networks, got {}", kMaxNetworks, list.size());
    std::map<std::string, std::size_t> index;
    for (std::size_t i = 0; i < list.size(); i++) {
        if (!matches(patterns().nameRe, list[i].Name))
            return failf("manifest: network name {} must match {}", quote(list[i].Name), kNamePattern);
        if (!index.emplace(list[i].Name, i).second)
            return failf("manifest: duplicate network name {}", quote(list[i].Name));
    }

    // Counted before repeated attachments are refused, so a repeat counts.
    std::vector<std::size_t> counts(list.size(), 0);
    for (const auto& m : raw.Machines) {
        // A machine without interfaces attaches to the first network. Interfaces that name an
        // unknown network are not counted here; machineInterfaces refuses them later.
        if (m.Interfaces.empty()) counts[0]++;
        for (const auto& iface : m.Interfaces)
            if (auto it = index.find(iface.Network); it != index.end()) counts[it->second]++;
    }

    std::vector<netCtx> nets(list.size());
    for (std::size_t i = 0; i < list.size(); i++) {
        // The host-count check uses the number of attachments counted above, not the total number
        // of machines.
        auto subnet = validateSubnet(fmt::format("networks[{}].subnet", i), list[i].Subnet, counts[i]);
        if (!subnet) return base::fail(subnet.error());
        nets[i].def.Name = list[i].Name;
        nets[i].def.Subnet = *subnet;
        nets[i].def.Private = list[i].Private;
        nets[i].def.Joins = list[i].Joins;
        nets[i].where = fmt::format("network {} {}", quote(list[i].Name), *subnet);
    }
    // Each network is compared with every earlier one, and the message names the later network
    // first.
    for (std::size_t i = 0; i < list.size(); i++)
        for (std::size_t j = 0; j < i; j++)
            if (nets[i].def.Subnet.overlaps(nets[j].def.Subnet))
                return failf("manifest: network {} subnet {} overlaps network {} subnet {}", quote(list[i].Name),
                             quote(list[i].Subnet), quote(list[j].Name), quote(list[j].Subnet));

    for (std::size_t i = 0; i < list.size(); i++) {
        const auto& n = list[i];
        NetworkSpec& def = nets[i].def;
        // Without a declared gateway, a non-private network gets network+1. A private network
        // keeps the invalid address, and reservedAddr then reserves network+1 for it.
        if (n.Gateway.empty()) {
            if (!n.Private) def.Gateway = def.Subnet.network().next();
            continue;
        }
        auto gw = Addr::parse(n.Gateway);
        if (!gw)
            return failf("manifest: network {} gateway {} is not an IPv4 address", quote(n.Name), quote(n.Gateway));
        if (!def.Subnet.contains(*gw))
            return failf("manifest: network {} gateway {} is outside subnet {}", quote(n.Name), quote(n.Gateway),
                         def.Subnet);
        if (*gw == def.Subnet.network())
            return failf("manifest: network {} gateway {} is the subnet's network address", quote(n.Name),
                         quote(n.Gateway));
        if (*gw == def.Subnet.broadcast())
            return failf("manifest: network {} gateway {} is the subnet's broadcast address", quote(n.Name),
                         quote(n.Gateway));
        // The private check follows the address checks, so a malformed gateway on a private
        // network reports the address problem first.
        if (n.Private) return failf("manifest: network {} is private and cannot declare a gateway", quote(n.Name));
        def.Gateway = *gw;
    }

    // Runs after the gateway checks, so an unattached network with a bad gateway reports the
    // gateway.
    for (std::size_t i = 0; i < list.size(); i++)
        if (counts[i] == 0)
            return failf("manifest: network {} is declared but no machine attaches to it", quote(list[i].Name));

    // Each join is stored as an ordered pair, so "a joins b" on one network and "b joins a" on the
    // other collide as one pair.
    std::set<std::pair<std::string, std::string>> joined;  // unordered pairs, smaller name first
    for (std::size_t i = 0; i < list.size(); i++) {
        const auto& n = list[i];
        // Internet is optional and tests its presence in boolean context, so internet: false on a
        // private network is refused just like internet: true.
        if (n.Internet && n.Private)
            return failf(
                "manifest: network {} is private and has no internet to turn on or off; remove internet or private",
                quote(n.Name));
        // NoInternet is set only when internet is explicitly false; an absent key leaves the
        // internet on.
        nets[i].def.NoInternet = n.Internet.has_value() && !*n.Internet;
        for (std::size_t j = 0; j < n.Joins.size(); j++) {
            const std::string& peer = n.Joins[j];
            if (peer == n.Name) return failf("manifest: network {} cannot join itself", quote(n.Name));
            if (!index.contains(peer))
                return failf("manifest: network {} joins {}, which is not a declared network", quote(n.Name),
                             quote(peer));
            for (std::size_t e = 0; e < j; e++)
                if (n.Joins[e] == peer) return failf("manifest: network {} joins {} twice", quote(n.Name), quote(peer));
            if (!joined.insert(std::minmax(n.Name, peer)).second)
                return failf("manifest: networks {} and {} join each other twice; name the join on one of them",
                             quote(peer), quote(n.Name));
        }
    }
    return nets;
}

// One reference per interface of every machine, in machine order.
base::Result<std::vector<ifaceRef>> machineInterfaces(const rawLab& raw, const std::vector<netCtx>& nets) {
    // Builds references in machine order and, within a machine, interface order; allocate and the
    // Interfaces it builds follow that order.
    std::vector<ifaceRef> refs;
    for (std::size_t i = 0; i < raw.Machines.size(); i++) {
        const auto& m = raw.Machines[i];
        if (m.Interfaces.empty()) {
            // A machine's own address, when it sets one, is its address on
            // the first network.
            if (m.Address.empty())
                refs.push_back({i, 0, "interfaces[0].address", ""});
            else
                refs.push_back({i, 0, "address", m.Address});
            continue;
        }
        // More than four interfaces are refused; an empty list was handled above.
        if (m.Interfaces.size() > kMaxInterfaces)
            return failf("manifest: machine {} supports 1..{} interfaces, got {}", quote(m.Name), kMaxInterfaces,
                         m.Interfaces.size());
        std::vector<std::size_t> attached;
        for (std::size_t n = 0; n < m.Interfaces.size(); n++) {
            const auto& iface = m.Interfaces[n];
            if (iface.Network.empty())
                return failf("manifest: machine {} interfaces[{}].network is required", quote(m.Name), n);
            // A linear search; a name not found leaves k equal to nets.size(), which the next test
            // refuses.
            std::size_t k = 0;
            while (k < nets.size() && nets[k].def.Name != iface.Network) k++;
            if (k == nets.size())
                return failf("manifest: machine {} interfaces[{}] names unknown network {}", quote(m.Name), n,
                             quote(iface.Network));
            for (std::size_t a : attached)
                if (a == k)
                    return failf("manifest: machine {} attaches to network {} twice", quote(m.Name),
                                 quote(iface.Network));
            attached.push_back(k);
            // The label keeps the interface's position, so messages point at the exact entry.
            refs.push_back({i, k, fmt::format("interfaces[{}].address", n), iface.Address});
        }
    }
    return refs;
}

// After allocation, every machine that exposes a port must have at least one interface on a
// non-private network; otherwise the lab is refused.
base::Result<std::vector<NetworkSpec>> resolveNetworkList(std::vector<Machine>& machines, const rawLab& raw) {
    auto nets = parseNetworks(raw);
    if (!nets) return base::fail(nets.error());
    auto refs = machineInterfaces(raw, *nets);
    if (!refs) return base::fail(refs.error());
    if (auto st = allocate(*nets, *refs, machines); !st) return base::fail(st.error());
    for (const auto& m : machines) {
        if (m.Expose.empty()) continue;
        bool reachable = false;
        for (const auto& iface : m.Interfaces)
            for (const auto& n : *nets) reachable = reachable || (n.def.Name == iface.Network && !n.def.Private);
        if (!reachable)
            return failf("manifest: machine {} exposes a port but has no non-private interface", quote(m.Name));
    }
    return specsOf(*nets);
}

}  // namespace

// The spelling rules run first, then the networks list, then the shorthand. With neither, any
// declared address is refused, and the machines keep an invalid Address and no interfaces.
base::Result<std::vector<NetworkSpec>> resolveNetworking(std::vector<Machine>& machines, const rawLab& raw) {
    if (auto st = refuseMixedSpellings(raw); !st) return base::fail(st.error());
    if (!raw.Networks.empty()) return resolveNetworkList(machines, raw);
    if (!raw.Network.Subnet.empty()) return resolveShorthand(machines, raw);
    for (const auto& m : raw.Machines)
        if (!m.Address.empty())
            return failf("manifest: machine {} address {} needs network.subnet", quote(m.Name), quote(m.Address));
    return std::vector<NetworkSpec>{};
}

}  // namespace manifest
