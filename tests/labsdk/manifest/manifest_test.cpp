/*
 * Exercises the manifest parser end to end and its helpers one at a time: front-matter splitting,
 * defaults and normalisation, accepted limits, address assignment, boot waves, preview slugs,
 * strict decoding, and the egress, overview and memory checks. Every manifest comes from the
 * labyaml builders, so each case starts from a lab that passes all rules and differs only in the
 * keys under test.
 */
#include "labsdk/manifest/manifest.h"

#include <chrono>

#include <gtest/gtest.h>

#include "labsdk/manifest/internal.h"
#include "labyaml.h"

using namespace std::chrono_literals;
using testmanifest::lab;
using testmanifest::machine;
using testmanifest::repeat;

namespace {

// Uses EXPECT because gtest's fatal assertions need a void function. On failure it logs the
// parser's message with the YAML and returns a default Lab, so the caller's own checks fail
// instead of reading an error.
manifest::Lab mustParse(const std::string& yaml) {
    auto lab = manifest::Parse(yaml);
    EXPECT_TRUE(lab) << (lab ? "" : lab.error().message()) << "\n" << yaml;
    return lab ? *lab : manifest::Lab{};
}

// Flattens each interface to "network address", so a machine's attachments compare as one vector
// in declared order.
std::vector<std::string> interfacesOf(const manifest::Machine& m) {
    std::vector<std::string> out;
    for (const auto& i : m.Interfaces) out.push_back(i.Network + " " + i.Address.text());
    return out;
}

}  // namespace

// Front holds the opening marker and everything before the closing "---" line, and Body holds the
// rest. A closing marker must be exactly "---" at line start, with CRLF allowed, so "--- " is
// plain content and the next bare "---" closes. There is no split when the closing marker is
// missing, the opening marker is indented or has a trailing blank, or the text is empty.
TEST(SplitDocument, FindsTheFrontMatter) {
    struct Case {
        std::string doc;
        bool ok;
        std::string front, body;
    } cases[] = {
        {"---\nkind: Lab\n---\nBody\n", true, "---\nkind: Lab\n", "Body\n"},
        {"---\r\nkind: Lab\r\n---\r\nBody", true, "---\r\nkind: Lab\r\n", "Body"},
        {"---\n---", true, "---\n", ""},
        {"---\na: 1\n---\n", true, "---\na: 1\n", ""},
        {"---\na: 1\n--- \nb\n---\nc", true, "---\na: 1\n--- \nb\n", "c"},  // a marker has no trailing blank
        {"--- \na: 1\n---\n", false, "", ""},
        {" ---\na: 1\n---\n", false, "", ""},
        {"---\na: 1\n", false, "", ""},
        {"kind: Lab\n", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        auto s = manifest::SplitDocument(c.doc);
        ASSERT_EQ(s.has_value(), c.ok) << c.doc;
        if (!s) continue;
        EXPECT_EQ(s->Front, c.front) << c.doc;
        EXPECT_EQ(s->Body, c.body) << c.doc;
        // Body must end where the caller's string ends, so the document has to outlive the split.
        EXPECT_EQ(s->Body.data() + s->Body.size(), c.doc.data() + c.doc.size());  // views into the document
    }
}

// A bare lab shows the defaults: lesson mode, a two-hour TTL, zero length, egress "*", and Save
// unset rather than false. With no subnet or networks list, a machine gets no address and no
// interfaces.
TEST(Parse, Defaults) {
    auto l = mustParse(lab(""));
    EXPECT_EQ(l.Kind, "Lab");
    EXPECT_EQ(l.Slug, "demo");
    EXPECT_EQ(l.Mode, "lesson");
    EXPECT_EQ(l.TTL, 2h);
    EXPECT_EQ(l.Length, 0ns);
    EXPECT_EQ(l.Network.Egress, std::vector<std::string>{"*"});
    EXPECT_TRUE(l.Networks.empty());
    EXPECT_FALSE(l.Save.has_value());
    EXPECT_TRUE(l.Checks.empty());
    EXPECT_TRUE(l.Topics.empty());
    ASSERT_EQ(l.Machines.size(), 1u);
    const auto& m = l.Machines[0];
    EXPECT_EQ(m.Name, "web");
    EXPECT_EQ(m.Image, "img:1");
    EXPECT_FALSE(m.Address.isValid());
    EXPECT_TRUE(m.Interfaces.empty());
    EXPECT_EQ(m.Resources.CPUs, 1);
    EXPECT_EQ(m.Resources.MemMiB, 512);
    EXPECT_EQ(l.MachineNames(), (std::set<std::string>{"web"}));
}

// The description and objectives lose surrounding blanks, and topics and egress entries are
// lowered. Command run and note strings keep their blanks. The 160 "é" are 320 bytes yet pass, so
// the description limit counts characters.
TEST(Parse, KeepsWhatItValidated) {
    std::string twoByte;
    for (int i = 0; i < 160; i++) twoByte += "é";
    auto l = mustParse(
        "---\n" +
        lab("mode: exam\nsave: false\ntitle: Intro\ndescription: \"  " + twoByte +
                "  \"\ntopics: [Linux, dns-basics]\nttl: 24h\nlength: 8h\n"
                "objectives: [\"  read logs \"]\noverview: See the logs.\n"
                "commands:\n  - {run: \" ls -l \", note: \" list \"}\n"
                "network:\n  egress: [Example.com, \"*.CDN.example.net\", \"api-*.example.org\"]\n"
                "tasks:\n  one: {machine: web, script: \"true\", timeout: 10, auto: 5s}\n"
                "  two: {machine: db}\n",
            testmanifest::rawMachine("name: web, image: \"img:1\", resources: {cpus: 2, mem: 1GiB}, hidden: false, "
                                "expose: [{port: 8080, proto: http, subdomain: app, desktop: true}, "
                                "{port: 8080, proto: tcp}], "
                                "persist: [{path: /srv/data, size: 2GiB}]") +
                machine("db", "hidden: true, start_after: [web]")) +
        "---\nBody\n");
    EXPECT_EQ(l.Mode, "exam");
    ASSERT_TRUE(l.Save.has_value());
    EXPECT_FALSE(*l.Save);
    EXPECT_EQ(l.Title, "Intro");
    EXPECT_EQ(l.Description, twoByte);
    EXPECT_EQ(l.Topics, (std::vector<std::string>{"linux", "dns-basics"}));
    EXPECT_EQ(l.TTL, 24h);
    EXPECT_EQ(l.Length, 8h);
    EXPECT_EQ(l.Objectives, std::vector<std::string>{"read logs"});
    EXPECT_EQ(l.Overview, "See the logs.");
    ASSERT_EQ(l.Commands.size(), 1u);
    EXPECT_EQ(l.Commands[0].Run, " ls -l ");
    EXPECT_EQ(l.Commands[0].Note, " list ");
    EXPECT_EQ(l.Network.Egress, (std::vector<std::string>{"example.com", "*.cdn.example.net", "api-*.example.org"}));
    ASSERT_EQ(l.Checks.size(), 2u);
    EXPECT_EQ(l.Checks["one"].Machine, "web");
    EXPECT_EQ(l.Checks["one"].Script, "true");
    EXPECT_EQ(l.Checks["one"].Timeout, 10);
    EXPECT_EQ(l.Checks["one"].Auto, "5s");
    EXPECT_EQ(l.Checks["two"].Timeout, 0);
    ASSERT_EQ(l.Machines.size(), 2u);
    const auto& web = l.Machines[0];
    // GiB values are scaled to MiB: 1GiB gives 1 × 1024 = 1024, and the 2GiB persist size gives
    // 2048.
    EXPECT_EQ(web.Resources.MemMiB, 1024);
    ASSERT_EQ(web.Expose.size(), 2u);
    EXPECT_EQ(web.Expose[0].Subdomain, "app");
    EXPECT_TRUE(web.Expose[0].Desktop);
    EXPECT_EQ(web.Expose[1].Proto, "tcp");
    ASSERT_EQ(web.Persist.size(), 1u);
    EXPECT_EQ(web.Persist[0].Path, "/srv/data");
    EXPECT_EQ(web.Persist[0].SizeMiB, 2048);
    EXPECT_TRUE(l.Machines[1].Hidden);
    EXPECT_EQ(l.Machines[1].StartAfter, std::vector<std::string>{"web"});
    EXPECT_EQ(l.MachineNames(), (std::set<std::string>{"db", "web"}));
}

// Each case sits exactly on a limit that a refusal test crosses by one. Among them are 8 CPUs in
// total (4 × 2) and 8192MiB in total (4096MiB + 4GiB). "/etcetera" passes while "/etc" is refused,
// so protected paths match whole path elements.
TEST(Parse, AcceptsTheLimits) {
    std::string egress64 = "network:\n  egress:\n";
    for (int i = 0; i < 64; i++) egress64 += "    - h" + std::to_string(i) + ".example.com\n";
    std::string cpus2 = "resources: {cpus: 2, mem: 512MiB}";
    std::string cases[] = {
        lab("mode: learn\n"),
        lab("mode: guided\nsave: true\n"),
        lab("mode: playground\nttl: 1s\nlength: 1m\n"),
        lab("commands:\n" + repeat("  - {run: ls, note: list}\n", 20)),
        lab("commands:\n  - {run: " + std::string(200, 'x') + ", note: " + std::string(120, 'y') + "}\n"),
        lab("overview: " + std::string(8192, 'x') + "\n"),
        lab("topics: [a, b, c, d, e, f, g, " + std::string(32, 'h') + "]\n"),
        lab("objectives: [a, b, c, d, e, f, g, " + std::string(160, 'o') + "]\n"),
        lab(egress64),
        lab("network:\n  egress: [\"*\", \"*.example.com\", \"*.*.example.com\", \"a*b.example.com\", "
            "\"x.*.example.com\", "
            "\"foo.*bar.com\", \"xn--bcher-kva.de\"]\n"),
        lab("", machine("a", "start_after: [d]") + machine("b") + machine("c") + machine("d")),
        lab("", testmanifest::rawMachine("name: a, image: \"img:1\", " + cpus2) +
                    testmanifest::rawMachine("name: b, image: \"img:1\", " + cpus2) +
                    testmanifest::rawMachine("name: c, image: \"img:1\", " + cpus2) +
                    testmanifest::rawMachine("name: d, image: \"img:1\", " + cpus2)),
        lab("", testmanifest::rawMachine("name: a, image: \"img:1\", resources: {cpus: 1, mem: 4096MiB}") +
                    testmanifest::rawMachine("name: b, image: \"img:1\", resources: {cpus: 1, mem: 4GiB}")),
        lab("", machine("web", "persist: [{path: /etcetera, size: 32GiB}]")),
        lab("", machine("web", "persist: [{path: /srv/x, size: 128MiB}], expose: [{port: 65535, proto: udp}]")),
    };
    for (const auto& c : cases) mustParse(c);
}

// A missing or null egress keeps the default "*", but an explicit [] stays empty.
TEST(Parse, EgressAbsentNullAndEmpty) {
    EXPECT_EQ(mustParse("network: {}\n" + lab("")).Network.Egress, std::vector<std::string>{"*"});
    EXPECT_EQ(mustParse("network: {egress: ~}\n" + lab("")).Network.Egress, std::vector<std::string>{"*"});
    EXPECT_TRUE(mustParse("network: {egress: []}\n" + lab("")).Network.Egress.empty());
}

TEST(Parse, FrontMatterWithCRLF) {
    auto l = mustParse("---\r\nkind: Lab\r\nslug: demo\r\nmachines:\r\n" + machine("web") + "---\r\nBody\r\n");
    EXPECT_EQ(l.Slug, "demo");
}

TEST(Parse, ShorthandSubnet) {
    auto l = mustParse(lab("network: {subnet: 10.1.2.0/24}\n", machine("web") + machine("db")));
    ASSERT_EQ(l.Networks.size(), 1u);
    const auto& n = l.Networks[0];
    EXPECT_EQ(n.Name, "default");
    EXPECT_EQ(n.Subnet.text(), "10.1.2.0/24");
    EXPECT_EQ(n.Gateway.text(), "10.1.2.1");
    EXPECT_FALSE(n.Private);
    EXPECT_FALSE(n.NoInternet);
    EXPECT_EQ(l.Machines[0].Address.text(), "10.1.2.2");
    EXPECT_EQ(l.Machines[1].Address.text(), "10.1.2.3");
    EXPECT_EQ(interfacesOf(l.Machines[1]), std::vector<std::string>{"default 10.1.2.3"});
}

// Declared addresses are reserved before free ones are handed out. b holds .2 and c holds .4, so a
// gets .3 and d gets .5. c's "/24" matches the subnet mask and is not kept in the text.
TEST(Parse, FreeAddressesSkipDeclaredOnes) {
    auto l =
        mustParse(lab("network: {subnet: 10.1.2.0/24}\n", machine("a") + machine("b", "address: 10.1.2.2") +
                                                              machine("c", "address: 10.1.2.4/24") + machine("d")));
    EXPECT_EQ(l.Machines[0].Address.text(), "10.1.2.3");
    EXPECT_EQ(l.Machines[1].Address.text(), "10.1.2.2");
    EXPECT_EQ(l.Machines[2].Address.text(), "10.1.2.4");
    EXPECT_EQ(l.Machines[3].Address.text(), "10.1.2.5");
}

// Each interface takes its declared address or its network's next free host. A machine's Address
// is the address of its first interface.
TEST(Parse, WorkedExampleOfTheListForm) {
    auto l =
        mustParse(lab("networks:\n"
                      "  - {name: front, subnet: 10.0.1.0/24, joins: [back]}\n"
                      "  - {name: back, subnet: 10.0.2.0/24, internet: false}\n",
                      machine("web", "interfaces: [{network: front}, {network: back, address: 10.0.2.10}]") +
                          machine("db", "interfaces: [{network: back}]")));
    ASSERT_EQ(l.Networks.size(), 2u);
    EXPECT_EQ(l.Networks[0].Name, "front");
    EXPECT_EQ(l.Networks[0].Gateway.text(), "10.0.1.1");
    EXPECT_EQ(l.Networks[0].Joins, std::vector<std::string>{"back"});
    EXPECT_FALSE(l.Networks[0].NoInternet);
    EXPECT_EQ(l.Networks[1].Name, "back");
    EXPECT_EQ(l.Networks[1].Gateway.text(), "10.0.2.1");
    EXPECT_TRUE(l.Networks[1].NoInternet);
    EXPECT_EQ(interfacesOf(l.Machines[0]), (std::vector<std::string>{"front 10.0.1.2", "back 10.0.2.10"}));
    EXPECT_EQ(interfacesOf(l.Machines[1]), std::vector<std::string>{"back 10.0.2.2"});
    EXPECT_EQ(l.Machines[0].Address.text(), "10.0.1.2");
    EXPECT_EQ(l.Machines[1].Address.text(), "10.0.2.2");
}

// front's free hosts still start at .2 even though its gateway is .254. On the private lan, c's
// declared .2 is reserved before b is served, so b gets .3. A machine without interfaces joins
// only the first listed network.
TEST(Parse, ListFormGatewaysAndPrivateNetworks) {
    auto l =
        mustParse(lab("networks:\n"
                      "  - {name: front, subnet: 10.0.1.0/24, gateway: 10.0.1.254}\n"
                      "  - {name: lan, subnet: 192.168.7.0/28, private: true}\n",
                      machine("a") +  // no interfaces: the first network
                          machine("b", "interfaces: [{network: lan}, {network: front}]") +
                          machine("c",
                                  "interfaces: [{network: front, address: 10.0.1.253}, "
                                  "{network: lan, address: 192.168.7.2}]")));
    EXPECT_EQ(l.Networks[0].Gateway.text(), "10.0.1.254");
    EXPECT_FALSE(l.Networks[1].Gateway.isValid());
    EXPECT_TRUE(l.Networks[1].Private);
    // 10.0.1.1 is never handed out, even with the gateway elsewhere.
    EXPECT_EQ(interfacesOf(l.Machines[0]), std::vector<std::string>{"front 10.0.1.2"});
    EXPECT_EQ(interfacesOf(l.Machines[1]), (std::vector<std::string>{"lan 192.168.7.3", "front 10.0.1.3"}));
    EXPECT_EQ(l.Machines[1].Address.text(), "192.168.7.3");
    EXPECT_EQ(interfacesOf(l.Machines[2]), (std::vector<std::string>{"front 10.0.1.253", "lan 192.168.7.2"}));
}

// A machine-level address becomes an interface on the first listed network and is reserved there,
// so a gets 10.0.1.3.
TEST(Parse, OwnAddressInANetworksLabIsItsFirstInterface) {
    auto l = mustParse(
        lab("networks:\n  - {name: front, subnet: 10.0.1.0/24}\n", machine("a") + machine("b", "address: 10.0.1.2")));
    EXPECT_EQ(interfacesOf(l.Machines[0]), std::vector<std::string>{"front 10.0.1.3"});
    EXPECT_EQ(interfacesOf(l.Machines[1]), std::vector<std::string>{"front 10.0.1.2"});
}

// The first wave holds the machines with no start_after. Each later wave holds machines whose
// dependencies booted in earlier waves: c and d, then b, then a.
TEST(BootWaves, OrdersMachinesByStartAfter) {
    auto l = mustParse(lab("", machine("c") + machine("d", "start_after: [c]") + machine("e", "start_after: [c]")));
    auto waves = manifest::bootWaves(l.Machines);
    ASSERT_TRUE(waves);
    EXPECT_EQ(*waves, (std::vector<std::vector<std::string>>{{"c"}, {"d", "e"}}));

    l = mustParse(
        lab("", machine("a", "start_after: [b]") + machine("b", "start_after: [c]") + machine("c") + machine("d")));
    waves = manifest::bootWaves(l.Machines);
    ASSERT_TRUE(waves);
    EXPECT_EQ(*waves, (std::vector<std::vector<std::string>>{{"c", "d"}, {"b"}, {"a"}}));
}

// The slug is "preview-" plus 12 characters, 8 + 12 = 20 bytes, even for empty inputs. It is
// stable for one pair and differs when the user changes.
TEST(PreviewSlug, IsStableHexOfOrgAndUser) {
    std::string s = manifest::PreviewSlug("acme", "u-42");
    EXPECT_EQ(s, "preview-60ffee6d22d9");  // SHA-256 of "acme/u-42"
    EXPECT_EQ(manifest::PreviewSlug("acme", "u-42"), s);
    EXPECT_NE(manifest::PreviewSlug("acme", "u-43"), s);
    EXPECT_EQ(manifest::PreviewSlug("", "").size(), 20u);
}

// The given word starts every message. Unknown keys get no line number, while type and syntax
// errors get "line N". An empty document is accepted.
TEST(DecodeStrict, PrefixesTheReadersWords) {
    struct File {
        std::vector<std::string> Tasks;
        // fields() lists the only keys the decoder accepts.
        static constexpr auto fields() { return std::tuple{base::field("tasks", &File::Tasks)}; }
    };
    File f;
    auto st = manifest::DecodeStrict("tasks: [a]\nextra: 1\n", f, "tasks");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), R"(tasks: unknown field "extra")");
    st = manifest::DecodeStrict("tasks: 5\n", f, "tasks");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "tasks: line 1: cannot unmarshal !!int `5` into list");
    st = manifest::DecodeStrict("tasks: [a\n", f, "tasks");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("tasks: line ")) << st.error().message();
    EXPECT_TRUE(manifest::DecodeStrict("", f, "tasks"));
}

// This limit counts bytes, unlike the description limit, which counts characters.
TEST(CheckOverview, CountsBytes) {
    EXPECT_TRUE(manifest::CheckOverview(std::string(8192, 'x')));
    auto st = manifest::CheckOverview(std::string(8193, 'x'));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "manifest: overview exceeds 8192 bytes");
}

// Gives the lowered entry, or only the reason; Parse adds the indexed prefix. A dotted suggestion
// appears only when it would be valid, so "*-a.com" gets none ("*.-a.com" starts a label with a
// hyphen).
TEST(EgressEntry, NormalisesOrGivesTheBareReason) {
    struct Case {
        const char* entry;
        const char* want;  // the normalised entry, or the reason
    } cases[] = {
        {"*", "*"},
        {"API.Example.COM", "api.example.com"},
        {"*.Example.com", "*.example.com"},
        {"x*y.example.com", "x*y.example.com"},
        {"*.*.example.com", "*.*.example.com"},
        {"a.*.example.com", "a.*.example.com"},
        {"*example.*.com", "*example.*.com"},  // the check looks only at the label before the last
        {"*.", "not a hostname, *.suffix or label wildcard pattern"},
        {"*example.com", "the label before .com starts with *, likely a missing dot; did you mean *.example.com"},
        {"*-a.com", "the label before .com starts with *, likely a missing dot"},  // *.-a.com is no better
        {"1.2.3.4", "not a hostname, *.suffix or label wildcard pattern"},
        {"**", "** is not a pattern: * never crosses a dot"},
    };
    for (const auto& c : cases) {
        auto e = manifest::EgressEntry(c.entry);
        EXPECT_EQ(e ? *e : e.error().message(), c.want) << c.entry;
    }
}

// The number is read from the start as a scan does, skipping blanks and taking "+", and the text
// must end in MiB or GiB. Per these cases, a blank or "x" in between is not refused. The int64
// maximum in MiB passes. 2^53 − 1 GiB × 1024 gives 9223372036854774784, and 2^53 GiB would reach
// 2^63, so it is refused.
TEST(ParseMem, ReadsTheNumberLikeAFormattedScan) {
    struct Case {
        const char* text;
        std::int64_t want;  // 0: refused
    } cases[] = {
        {"512MiB", 512},
        {"1GiB", 1024},
        {"1024xMiB", 1024},
        {" +2GiB", 2048},
        {"1gib", 0},
        {"1024", 0},
        {"MiB", 0},
        {"-1GiB", 0},
        {"0MiB", 0},
        {"x1MiB", 0},
        {"1 GiB", 1024},
        {"9223372036854775807MiB", 9223372036854775807},
        {"9223372036854775808MiB", 0},
        {"9007199254740991GiB", 9223372036854774784},
        {"9007199254740992GiB", 0},
    };
    for (const auto& c : cases) {
        auto m = manifest::parseMem(c.text);
        // Zero can mark refusal because "0MiB" is itself refused.
        if (c.want == 0) {
            ASSERT_FALSE(m) << c.text;
            EXPECT_EQ(m.error().message(), "must be <n>MiB or <n>GiB");
        } else {
            ASSERT_TRUE(m) << c.text;
            EXPECT_EQ(*m, c.want) << c.text;
        }
    }
}
