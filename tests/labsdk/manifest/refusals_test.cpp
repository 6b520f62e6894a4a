// Every refusal of the manifest, reached through Parse, with its exact text.
#include <gtest/gtest.h>

#include "labsdk/manifest/manifest.h"
#include "labyaml.h"

namespace {

using testmanifest::lab;
using testmanifest::machine;
using testmanifest::rawMachine;
using testmanifest::repeat;

// Each row holds a label for the failure output, the whole manifest, and the exact message Parse
// must give.
struct Case {
    const char* name;
    std::string yaml;
    std::string want;
};

// Turning success into "accepted" makes a manifest that is wrongly let through show up as a plain
// string mismatch against the expected refusal.
std::string refusal(const std::string& yaml) {
    auto lab = manifest::Parse(yaml);
    return lab ? "accepted" : lab.error().message();
}

// EXPECT checks every row in one run, and the failure output carries the row's name and its full
// YAML, so a broken row can be read from the log alone.
void expectRefusals(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(refusal(c.yaml), c.want) << c.name << "\n" << c.yaml;
}

// The entry is quoted, so patterns starting with "*" reach the parser as text rather than as a
// YAML alias.
std::string egress(const std::string& entry) { return "network:\n  egress: [\"" + entry + "\"]\n"; }

// Two networks, front and back, with the given extra keys.
std::string twoNets(const std::string& front = "", const std::string& back = "") {
    return "networks:\n  - {name: front, subnet: 10.0.1.0/24" + (front.empty() ? "" : ", " + front) +
           "}\n  - {name: back, subnet: 10.0.2.0/24" + (back.empty() ? "" : ", " + back) + "}\n";
}
// Attaching one machine to both networks keeps either from being refused as unattached. The rows
// that test other network rules rely on this.
const std::string kOnBoth = "interfaces: [{network: front}, {network: back}]";

}  // namespace

TEST(ManifestRefusals, Decoding) {
    expectRefusals({
        {"unknown top-level key", lab("colour: red\n"), R"(manifest: unknown field "colour")"},
        {"unknown key inside a machine has no line",
         lab("", rawMachine(R"(name: web, image: "img:1", resources: {cpu: 1, mem: 512MiB})")),
         R"(manifest: unknown field "cpu")"},
        {"unknown key under network", "network:\n  egres: []\n" + lab(""), R"(manifest: unknown field "egres")"},
        {"unknown key in a check", lab("tasks:\n  one: {machine: web, scirpt: x}\n"),
         R"(manifest: unknown field "scirpt")"},
        {"repeated key", lab("slug: other\n"), R"(manifest: line 3: mapping key "slug" already defined at line 2)"},
        {"repeated task id", lab("tasks:\n  one: {}\n  one: {}\n"),
         R"(manifest: line 5: mapping key "one" already defined at line 4)"},
        {"text for an integer", lab("", rawMachine(R"(name: web, image: "img:1", resources: {cpus: two, mem: 1GiB})")),
         "manifest: line 4: cannot unmarshal !!str `two` into int"},
        {"quoted number is text",
         lab("", rawMachine(R"(name: web, image: "img:1", resources: {cpus: "2", mem: 1GiB})")),
         "manifest: line 4: cannot unmarshal !!str `2` into int"},
        {"list for a string", lab("title: [a, b]\n"), "manifest: line 3: cannot unmarshal !!seq into string"},
        {"text for a boolean", lab("save: sometimes\n"),
         "manifest: line 3: cannot unmarshal !!str `sometimes` into bool"},
        {"map for the machine list", "kind: Lab\nslug: demo\nmachines: {web: 1}\n",
         "manifest: line 3: cannot unmarshal !!map into list"},
        // A body-less document that is not front matter is read as YAML.
        {"plain markdown", "# Title\n\nSome text\n",
         "manifest: line 3: cannot unmarshal !!str `Some text` into mapping"},
    });
}

// A syntax error inside front matter also starts with "manifest: line", like the other decoding
// refusals. Only the start is compared, because the rest is the reader's own wording.
TEST(ManifestRefusals, SyntaxErrorsLoseTheReaderPrefix) {
    auto lab = manifest::Parse("---\nkind: Lab\ntitle: [oops\n---\nbody\n");
    ASSERT_FALSE(lab);
    EXPECT_TRUE(lab.error().message().starts_with("manifest: line ")) << lab.error().message();
}

// Each manifest reports only its first failing check, and several rows depend on the order.
// Machine count comes before ttl, ttl before description, commands before topics, and objectives
// before egress. A later error in the same manifest is never seen.
TEST(ManifestRefusals, TopLevelKeys) {
    std::string fiveMachines = machine("a") + machine("b") + machine("c") + machine("d") + machine("e");
    std::string twoByteChars;
    for (int i = 0; i < 161; i++) twoByteChars += "é";
    // The slug pattern allows 2 to 63 characters, so "a" and a 64-character slug fail. 161 "é"
    // fail although 160 pass, so the description limit counts characters, not the 322 bytes. ttl
    // must lie in 1s..24h and length in 1m..8h, and both are echoed in Go duration form, so
    // "24h1s" shows as 24h0m1s. Topics are compared after lowering, and the message quotes the
    // written "Linux". A blank run counts as missing. Indexes start at zero.
    expectRefusals({
        {"empty front matter", "---\n---\nbody\n", R"(manifest: kind must be "Lab", got "")"},
        {"kind in lower case", "kind: lab\nslug: demo\nmachines:\n" + machine("web"),
         R"(manifest: kind must be "Lab", got "lab")"},
        {"slug too short", "kind: Lab\nslug: a\nmachines:\n" + machine("web"),
         R"(manifest: slug "a" must match ^[a-z0-9][a-z0-9-]{1,62}$)"},
        {"slug in capitals", "kind: Lab\nslug: Demo\nmachines:\n" + machine("web"),
         R"(manifest: slug "Demo" must match ^[a-z0-9][a-z0-9-]{1,62}$)"},
        {"slug too long", "kind: Lab\nslug: " + std::string(64, 'a') + "\nmachines:\n" + machine("web"),
         "manifest: slug \"" + std::string(64, 'a') + "\" must match ^[a-z0-9][a-z0-9-]{1,62}$"},
        {"saved exam", lab("mode: exam\nsave: true\n"), "manifest: an exam is never saved; remove save"},
        {"mode in capitals", lab("mode: Lesson\n"), R"(manifest: mode "Lesson" must be lesson, exam or playground)"},
        {"no machines", "kind: Lab\nslug: demo\n", "manifest: labs support 1..4 machines, got 0"},
        {"five machines before the ttl", lab("ttl: soon\n", fiveMachines),
         "manifest: labs support 1..4 machines, got 5"},
        {"ttl not a duration", lab("ttl: soon\n"), R"(manifest: ttl "soon" is not a duration)"},
        {"ttl a second over", lab("ttl: 24h1s\n"), "manifest: ttl 24h0m1s out of range 1s..24h"},
        {"ttl under a second", lab("ttl: 500ms\n"), "manifest: ttl 500ms out of range 1s..24h"},
        {"ttl before the description", lab("ttl: 0s\ndescription: \"a\\nb\"\n"),
         "manifest: ttl 0s out of range 1s..24h"},
        {"description of two lines", lab("description: \"a\\nb\"\n"),
         "manifest: description must be one line of at most 160 characters"},
        {"description of 161 characters", lab("description: " + twoByteChars + "\n"),
         "manifest: description must be one line of at most 160 characters"},
        {"overview too large", lab("overview: " + std::string(8193, 'x') + "\n"),
         "manifest: overview exceeds 8192 bytes"},
        {"too many commands", lab("commands:\n" + repeat("  - {run: ls, note: list}\n", 21)),
         "manifest: commands has 21 entries, max 20"},
        {"blank run", lab("commands:\n  - {run: \"  \", note: n}\n"), "manifest: commands[0].run is required"},
        {"run of two lines", lab("commands:\n  - {run: \"a\\nb\", note: n}\n"),
         "manifest: commands[0].run must be one line"},
        {"run of 201 bytes", lab("commands:\n  - {run: " + std::string(201, 'x') + ", note: n}\n"),
         "manifest: commands[0].run exceeds 200 characters"},
        {"missing note", lab("commands:\n  - {run: ls, note: n}\n  - {run: ls}\n"),
         "manifest: commands[1].note is required"},
        {"note of 121 bytes", lab("commands:\n  - {run: ls, note: " + std::string(121, 'x') + "}\n"),
         "manifest: commands[0].note exceeds 120 characters"},
        {"commands before topics", lab("topics: [\"a b\"]\ncommands:\n  - {run: ls}\n"),
         "manifest: commands[0].note is required"},
        {"nine topics", lab("topics: [a, b, c, d, e, f, g, h, i]\n"), "manifest: topics: at most 8"},
        {"topic with a blank", lab("topics: [linux, \"Foo Bar\"]\n"),
         R"(manifest: topics[1] "Foo Bar": lowercase letters, digits and single hyphens, at most 32 characters)"},
        {"topic with a double hyphen", lab("topics: [a--b]\n"),
         R"(manifest: topics[0] "a--b": lowercase letters, digits and single hyphens, at most 32 characters)"},
        {"topic of 33 bytes", lab("topics: [" + std::string(33, 'a') + "]\n"),
         "manifest: topics[0] \"" + std::string(33, 'a') +
             "\": lowercase letters, digits and single hyphens, at most 32 characters"},
        {"topic listed twice", lab("topics: [linux, Linux]\n"), R"(manifest: topics[1] "Linux": listed twice)"},
        {"length not a duration", lab("length: long\n"), R"(manifest: length "long" is not a duration)"},
        {"length under a minute", lab("length: 59s\n"), "manifest: length 59s out of range 1m..8h"},
        {"length over eight hours", lab("length: 8h1m\n"), "manifest: length 8h1m0s out of range 1m..8h"},
        {"nine objectives", lab("objectives: [a, b, c, d, e, f, g, h, i]\n"), "manifest: objectives: at most 8"},
        {"blank objective", lab("objectives: [ok, \"  \"]\n"),
         "manifest: objectives[1] must be one line of 1 to 160 characters"},
        {"objective of two lines", lab("objectives: [\"a\\nb\"]\n"),
         "manifest: objectives[0] must be one line of 1 to 160 characters"},
        {"objective of 161 characters", lab("objectives: [" + std::string(161, 'o') + "]\n"),
         "manifest: objectives[0] must be one line of 1 to 160 characters"},
        {"objectives before egress", lab("objectives: [\"\"]\n" + egress("*.")),
         "manifest: objectives[0] must be one line of 1 to 160 characters"},
    });
}

// The entry count is checked before any entry. So 65 invalid entries are refused for their number
// alone, and index 0 is never reached.
TEST(ManifestRefusals, Egress) {
    std::string label63(63, 'a');
    std::string longHost = label63 + "." + label63 + "." + label63 + "." + label63 + ".com";
    // longHost is 4 × 63 + 3 dots + ".com" = 259 bytes, over the 253-byte total although each
    // label passes. The 64-byte label breaks the per-label limit instead. Non-ASCII names and
    // addresses are refused, and "**" and a "*" in the last label have their own reasons. The
    // missing-dot suggestion is lowered and appears only when a valid dotted form exists.
    // Duplicates are found after lowering and named by the later index, here 2.
    expectRefusals({
        {"65 entries before any entry", "network:\n  egress:\n" + repeat("    - \"bad!\"\n", 65) + lab(""),
         "manifest: network.egress has 65 entries, max 64"},
        {"non-ASCII", egress("bücher.de") + lab(""),
         R"(manifest: network.egress[0] "bücher.de": not a hostname, *.suffix or label wildcard pattern)"},
        {"star dot alone", egress("*.") + lab(""),
         R"(manifest: network.egress[0] "*.": not a hostname, *.suffix or label wildcard pattern)"},
        {"empty", egress("") + lab(""),
         R"(manifest: network.egress[0] "": not a hostname, *.suffix or label wildcard pattern)"},
        {"host over 253 bytes", egress(longHost) + lab(""),
         "manifest: network.egress[0] \"" + longHost + "\": not a hostname, *.suffix or label wildcard pattern"},
        {"label over 63 bytes", egress(std::string(64, 'a') + ".com") + lab(""),
         "manifest: network.egress[0] \"" + std::string(64, 'a') +
             ".com\": not a hostname, *.suffix or label wildcard pattern"},
        {"label starting with a hyphen", egress("-a.example.com") + lab(""),
         R"(manifest: network.egress[0] "-a.example.com": not a hostname, *.suffix or label wildcard pattern)"},
        {"empty label", egress("a..com") + lab(""),
         R"(manifest: network.egress[0] "a..com": not a hostname, *.suffix or label wildcard pattern)"},
        {"an address", egress("10.0.0.1") + lab(""),
         R"(manifest: network.egress[0] "10.0.0.1": not a hostname, *.suffix or label wildcard pattern)"},
        {"doubled star", egress("a**.example.com") + lab(""),
         R"(manifest: network.egress[0] "a**.example.com": ** is not a pattern: * never crosses a dot)"},
        {"star in the last label", egress("example.c*m") + lab(""),
         R"(manifest: network.egress[0] "example.c*m": a * in the last label would admit a name anyone can register under any TLD)"},
        {"missing dot", egress("*Example.com") + lab(""),
         R"(manifest: network.egress[0] "*Example.com": the label before .com starts with *, likely a missing dot; did you mean *.example.com)"},
        {"missing dot after a whole-label star", egress("*.*example.com") + lab(""),
         R"(manifest: network.egress[0] "*.*example.com": the label before .com starts with *, likely a missing dot; did you mean *.*.example.com)"},
        {"missing dot without a suggestion", egress("*ex*ample.com") + lab(""),
         R"(manifest: network.egress[0] "*ex*ample.com": the label before .com starts with *, likely a missing dot)"},
        {"duplicates after lowering", "network:\n  egress: [example.com, api.example.com, Example.COM]\n" + lab(""),
         R"(manifest: network.egress[2] duplicates "example.com")"},
        {"egress before machines", egress("*.") + lab("", machine("Web")),
         R"(manifest: network.egress[0] "*.": not a hostname, *.suffix or label wildcard pattern)"},
    });
}

// The three builders vary one field of an otherwise valid machine, so each row fails on that field
// alone.
TEST(ManifestRefusals, Machines) {
    auto cpus = [](const std::string& name, int n) {
        return rawMachine("name: " + name + ", image: \"img:1\", resources: {cpus: " + std::to_string(n) +
                          ", mem: 512MiB}");
    };
    // 18014398509481985 is 2^54 + 1. In GiB it wraps past 2^64 when multiplied by 1024, so it is
    // refused as a format error. Two machines of 2^62 MiB plus 128MiB sum to 2^63 + 128, and the
    // message shows that exact total, not a wrapped one.
    auto mem = [](const std::string& name, const std::string& m) {
        return rawMachine("name: " + name + ", image: \"img:1\", resources: {cpus: 1, mem: " + m + "}");
    };
    // The path is quoted so "", "/" and paths with "." or "//" reach the parser as written. Any
    // path that is not already a clean absolute path below root gets the same "must be absolute"
    // message.
    auto persist = [](const std::string& path, const std::string& size = "1GiB") {
        return lab("", machine("web", "persist: [{path: \"" + path + "\", size: " + size + "}]"));
    };
    // Each machine is checked in declared order, and any machine error comes before the totals. So
    // d's bad image wins although four machines of 3 CPUs already exceed 8. Missing resources
    // leave cpus at 0, the first field checked. A repeated port is caught before its subdomain.
    // Subdomains must be unique across the lab and within a machine. Only one desktop is allowed
    // per lab. Persist sizes must lie in 128MiB..32GiB, so 32769MiB fails by one. A cycle is named
    // by one machine in it, and the all-hidden refusal comes before the subnet's host-bits error.
    expectRefusals({
        {"name in capitals", lab("", machine("Web")),
         R"(manifest: machine name "Web" must match ^[a-z][a-z0-9-]{0,30}$)"},
        {"image without a tag", lab("", rawMachine("name: web, image: nginx, resources: {cpus: 1, mem: 1GiB}")),
         R"(manifest: machine "web" image "nginx" must be name:tag)"},
        {"no resources: cpus first", lab("", rawMachine(R"(name: web, image: "img:1")")),
         R"(manifest: machine "web" cpus 0 out of range 1..8)"},
        {"nine cpus", lab("", cpus("web", 9)), R"(manifest: machine "web" cpus 9 out of range 1..8)"},
        {"mem unit in lower case", lab("", mem("web", "1gib")),
         R"(manifest: machine "web" mem "1gib" must be <n>MiB or <n>GiB)"},
        {"mem without unit", lab("", mem("web", "1024")),
         R"(manifest: machine "web" mem "1024" must be <n>MiB or <n>GiB)"},
        {"mem that wraps when scaled", lab("", mem("web", "18014398509481985GiB")),
         R"(manifest: machine "web" mem "18014398509481985GiB" must be <n>MiB or <n>GiB)"},
        {"mem below minimum", lab("", mem("web", "127MiB")),
         R"(manifest: machine "web" mem 127MiB below minimum 128MiB)"},
        {"port zero", lab("", machine("web", "expose: [{port: 0, proto: tcp}]")),
         R"(manifest: machine "web": expose[0].port 0 out of range 1-65535)"},
        {"port too high", lab("", machine("web", "expose: [{port: 22, proto: tcp}, {port: 65536, proto: tcp}]")),
         R"(manifest: machine "web": expose[1].port 65536 out of range 1-65535)"},
        {"subdomain on tcp", lab("", machine("web", "expose: [{port: 22, proto: tcp, subdomain: ssh}]")),
         R"(manifest: machine "web": expose[0].subdomain is only valid for proto http)"},
        {"desktop on udp", lab("", machine("web", "expose: [{port: 5900, proto: udp, desktop: true}]")),
         R"(manifest: machine "web": expose[0].desktop is only valid for proto http)"},
        {"http without subdomain", lab("", machine("web", "expose: [{port: 80, proto: http}]")),
         R"(manifest: machine "web": expose[0].subdomain is required for proto http)"},
        {"bad subdomain", lab("", machine("web", "expose: [{port: 80, proto: http, subdomain: My-App}]")),
         R"(manifest: machine "web": expose[0].subdomain "My-App" must match ^[a-z][a-z0-9]{0,19}$)"},
        {"proto in capitals", lab("", machine("web", "expose: [{port: 80, proto: HTTP}]")),
         R"(manifest: machine "web": expose[0].proto "HTTP" must be http, tcp or udp)"},
        {"no proto", lab("", machine("web", "expose: [{port: 80}]")),
         R"(manifest: machine "web": expose[0].proto "" must be http, tcp or udp)"},
        {"repeated port before its subdomain",
         lab("", machine("web",
                         "expose: [{port: 8080, proto: http, subdomain: app}, "
                         "{port: 8080, proto: http, subdomain: app}]")),
         R"(manifest: machine "web": expose[1] repeats port 8080/http)"},
        {"two persist entries",
         lab("", machine("web", "persist: [{path: /srv/a, size: 1GiB}, {path: /srv/b, size: 1GiB}]")),
         R"(manifest: machine "web": persist has 2 entries, max 1)"},
        {"relative persist path", persist("srv/data"),
         R"(manifest: machine "web": persist[0].path "srv/data" must be absolute)"},
        {"trailing slash", persist("/srv/data/"),
         R"(manifest: machine "web": persist[0].path "/srv/data/" must be absolute)"},
        {"double slash", persist("/srv//data"),
         R"(manifest: machine "web": persist[0].path "/srv//data" must be absolute)"},
        {"dot element", persist("/srv/./data"),
         R"(manifest: machine "web": persist[0].path "/srv/./data" must be absolute)"},
        {"root", persist("/"), R"(manifest: machine "web": persist[0].path "/" must be absolute)"},
        {"empty path", persist(""), R"(manifest: machine "web": persist[0].path "" must be absolute)"},
        {"protected path", persist("/etc"),
         R"(manifest: machine "web": persist[0].path "/etc" is under a protected path)"},
        {"under a protected path", persist("/lib64/x"),
         R"(manifest: machine "web": persist[0].path "/lib64/x" is under a protected path)"},
        {"persist size format", persist("/srv/data", "1gb"),
         R"(manifest: machine "web": persist[0].size "1gb" must be <n>MiB or <n>GiB)"},
        {"persist size too small", persist("/srv/data", "64MiB"),
         R"(manifest: machine "web": persist[0].size 64MiB below 128MiB)"},
        {"persist size too large", persist("/srv/data", "32769MiB"),
         R"(manifest: machine "web": persist[0].size 32769MiB above 32GiB)"},
        {"duplicate machine name", lab("", machine("web") + machine("web")),
         R"(manifest: duplicate machine name "web")"},
        {"start after an unknown machine", lab("", machine("web", "start_after: [db]")),
         R"(manifest: machine "web" starts after unknown machine "db")"},
        {"subdomain taken by another machine",
         lab("", machine("web", "expose: [{port: 80, proto: http, subdomain: app}]") +
                     machine("db", "expose: [{port: 81, proto: http, subdomain: app}]")),
         R"(manifest: machine "db": expose[0].subdomain "app" is already used by machine "web")"},
        {"subdomain taken by the same machine",
         lab("", machine("web",
                         "expose: [{port: 80, proto: http, subdomain: app}, "
                         "{port: 81, proto: http, subdomain: app}]")),
         R"(manifest: machine "web": expose[1].subdomain "app" is already used by machine "web")"},
        {"same subdomain on tcp is refused earlier",
         lab("", machine("web",
                         "expose: [{port: 80, proto: http, subdomain: app}, "
                         "{port: 81, proto: tcp, subdomain: app}]")),
         R"(manifest: machine "web": expose[1].subdomain is only valid for proto http)"},
        {"second desktop",
         lab("", machine("web", "expose: [{port: 80, proto: http, subdomain: a, desktop: true}]") +
                     machine("db", "expose: [{port: 80, proto: http, subdomain: b, desktop: true}]")),
         R"(manifest: machine "db": expose[0].desktop: the lab already marks a desktop on machine "web", and a lab has at most one)"},
        {"the only machine hidden", lab("", machine("web", "hidden: true")),
         "manifest: every machine is hidden; a student needs at least one to work from"},
        {"too many cpus", lab("", cpus("a", 3) + cpus("b", 3) + cpus("c", 3) + cpus("d", 3)),
         "manifest: total cpus 12 exceeds 8"},
        {"a bad machine before the totals",
         lab("", cpus("a", 3) + cpus("b", 3) + cpus("c", 3) + rawMachine("name: d, image: x, resources: {cpus: 3}")),
         R"(manifest: machine "d" image "x" must be name:tag)"},
        {"too much memory", lab("", mem("a", "4096MiB") + mem("b", "4096MiB") + mem("c", "4GiB")),
         "manifest: total mem 12288MiB exceeds 8192MiB"},
        {"memory that would wrap when summed",
         lab("", mem("a", "4611686018427387904MiB") + mem("b", "4611686018427387904MiB") + mem("c", "128MiB")),
         "manifest: total mem 9223372036854775936MiB exceeds 8192MiB"},
        {"start_after cycle",
         lab("", machine("a", "start_after: [b]") + machine("b", "start_after: [a]") + machine("c")),
         R"(manifest: machine start_after cycle involving "a")"},
        {"starting after itself", lab("", machine("web") + machine("db", "start_after: [db]")),
         R"(manifest: machine start_after cycle involving "db")"},
        {"machines before networks", "network:\n  subnet: 10.0.0.1/24\n" + lab("", machine("web", "hidden: true")),
         "manifest: every machine is hidden; a student needs at least one to work from"},
    });
}

// The shorthand subnet and the networks list exclude each other, as do a machine's address and
// interfaces.
TEST(ManifestRefusals, NetworkForms) {
    // interfaces and private need the networks list, and a machine address needs the shorthand
    // subnet. Each row breaks one pairing and gets a message naming both keys.
    expectRefusals({
        {"subnet and networks", "network: {subnet: 10.0.0.0/24}\n" + lab(twoNets(), machine("web", kOnBoth)),
         "manifest: network.subnet and networks are both set; declare one or the other"},
        {"address and interfaces",
         lab(twoNets(), machine("db", kOnBoth) + machine("web", "address: 10.0.1.5, interfaces: [{network: front}]")),
         R"(manifest: machine "web" sets both address and interfaces; declare one or the other)"},
        {"interfaces without networks", lab("", machine("web", "interfaces: [{network: front}]")),
         R"(manifest: machine "web" interfaces need the networks list)"},
        {"private shorthand", "network: {subnet: 10.0.0.0/24, private: true}\n" + lab(""),
         "manifest: network.private needs the networks list; declare networks: [{name: ..., subnet: ..., private: "
         "true}]"},
        {"address without a subnet", lab("", machine("web") + machine("db", "address: 10.0.0.5")),
         R"(manifest: machine "db" address "10.0.0.5" needs network.subnet)"},
    });
}

// subnet quotes its value, so YAML passes non-CIDR text through as a string.
TEST(ManifestRefusals, Subnets) {
    auto subnet = [](const std::string& s) { return "network: {subnet: \"" + s + "\"}\n" + lab(""); };
    std::string fourOnFront = repeat("{network: front}, ", 3) + "{network: front}";
    expectRefusals({
        {"not a prefix", subnet("10.0.0.0"), R"(manifest: network.subnet "10.0.0.0" is not an IPv4 CIDR)"},
        {"IPv6", subnet("fd00::/64"), R"(manifest: network.subnet "fd00::/64" is not an IPv4 CIDR)"},
        {"leading zero", subnet("10.0.00.0/24"), R"(manifest: network.subnet "10.0.00.0/24" is not an IPv4 CIDR)"},
        {"host bits set", subnet("10.0.0.1/24"),
         R"(manifest: network.subnet "10.0.0.1/24" is not a network address, write 10.0.0.0/24)"},
        {"too long", subnet("192.168.0.0/29"),
         R"(manifest: network.subnet "192.168.0.0/29" must have a prefix length of 16..28)"},
        {"too short", subnet("10.0.0.0/15"),
         R"(manifest: network.subnet "10.0.0.0/15" must have a prefix length of 16..28)"},
        {"platform range", subnet("172.20.0.0/16"),
         R"(manifest: network.subnet "172.20.0.0/16" is inside 172.16.0.0/12, reserved for the platform; use 10.0.0.0/8 or 192.168.0.0/16)"},
        {"outside the lab ranges", subnet("100.64.0.0/16"),
         R"(manifest: network.subnet "100.64.0.0/16" must be inside 10.0.0.0/8 or 192.168.0.0/16)"},
        // Repeated attachments count here, before they are refused.
        {"too few hosts",
         lab("networks:\n  - {name: front, subnet: 10.0.0.0/28}\n",
             machine("a", "interfaces: [" + fourOnFront + "]") + machine("b", "interfaces: [" + fourOnFront + "]") +
                 machine("c", "interfaces: [" + fourOnFront + "]") + machine("d", "interfaces: [" + fourOnFront + "]")),
         R"(manifest: networks[0].subnet "10.0.0.0/28" holds 14 host addresses, too few for a gateway and 16 machines)"},
        {"listed subnet key", lab(twoNets() + "  - {name: side, subnet: 10.0.3.0}\n", machine("web", kOnBoth)),
         R"(manifest: networks[2].subnet "10.0.3.0" is not an IPv4 CIDR)"},
    });
}

// nets puts the given items under the networks key. Five networks are refused on count before
// names or overlaps are looked at.
TEST(ManifestRefusals, NetworkList) {
    auto nets = [](const std::string& items) { return "networks:\n" + items; };
    // An overlap is reported from the later network's side. A gateway must be an IPv4 address
    // inside its subnet, neither network nor broadcast, and a private network may declare none.
    // internet on a private network is refused whether true or false. Joins cannot name the
    // network itself or an unknown one, cannot repeat, and may be written on one side only. A
    // machine has 1..4 interfaces, each with a known network and none repeated. Exposing a port
    // needs a non-private interface.
    expectRefusals({
        {"five networks", lab(nets(repeat("  - {name: n, subnet: 10.0.0.0/24}\n", 5)), machine("web")),
         "manifest: labs support 1..4 networks, got 5"},
        {"network name in capitals", lab(nets("  - {name: Front, subnet: 10.0.1.0/24}\n")),
         R"(manifest: network name "Front" must match ^[a-z][a-z0-9-]{0,30}$)"},
        {"duplicate network name",
         lab(nets("  - {name: front, subnet: 10.0.1.0/24}\n  - {name: front, subnet: 10.0.2.0/24}\n")),
         R"(manifest: duplicate network name "front")"},
        {"overlap names the later network first",
         lab(nets("  - {name: front, subnet: 10.0.0.0/16}\n  - {name: back, subnet: 10.0.1.0/24}\n"),
             machine("web", kOnBoth)),
         R"(manifest: network "back" subnet "10.0.1.0/24" overlaps network "front" subnet "10.0.0.0/16")"},
        {"gateway not an address", lab(twoNets("gateway: x"), machine("web", kOnBoth)),
         R"(manifest: network "front" gateway "x" is not an IPv4 address)"},
        {"gateway outside", lab(twoNets("gateway: 10.0.2.1"), machine("web", kOnBoth)),
         R"(manifest: network "front" gateway "10.0.2.1" is outside subnet 10.0.1.0/24)"},
        {"gateway is the network address", lab(twoNets("gateway: 10.0.1.0"), machine("web", kOnBoth)),
         R"(manifest: network "front" gateway "10.0.1.0" is the subnet's network address)"},
        {"gateway is the broadcast address", lab(twoNets("gateway: 10.0.1.255"), machine("web", kOnBoth)),
         R"(manifest: network "front" gateway "10.0.1.255" is the subnet's broadcast address)"},
        {"private with a gateway", lab(twoNets("", "private: true, gateway: 10.0.2.1"), machine("web", kOnBoth)),
         R"(manifest: network "back" is private and cannot declare a gateway)"},
        {"unattached network", lab(twoNets(), machine("web", "interfaces: [{network: front}]")),
         R"(manifest: network "back" is declared but no machine attaches to it)"},
        {"internet off on a private network",
         lab(twoNets("", "private: true, internet: false"), machine("web", kOnBoth)),
         R"(manifest: network "back" is private and has no internet to turn on or off; remove internet or private)"},
        {"internet on on a private network", lab(twoNets("", "private: true, internet: true"), machine("web", kOnBoth)),
         R"(manifest: network "back" is private and has no internet to turn on or off; remove internet or private)"},
        {"joining itself", lab(twoNets("joins: [front]"), machine("web", kOnBoth)),
         R"(manifest: network "front" cannot join itself)"},
        {"joining an unknown network", lab(twoNets("joins: [side]"), machine("web", kOnBoth)),
         R"(manifest: network "front" joins "side", which is not a declared network)"},
        {"joining twice in one list", lab(twoNets("joins: [back, back]"), machine("web", kOnBoth)),
         R"(manifest: network "front" joins "back" twice)"},
        {"joined from both sides", lab(twoNets("joins: [back]", "joins: [front]"), machine("web", kOnBoth)),
         R"(manifest: networks "front" and "back" join each other twice; name the join on one of them)"},
        {"five interfaces",
         lab(twoNets(), machine("db", kOnBoth) +
                            machine("web", "interfaces: [" + repeat("{network: front}, ", 4) + "{network: front}]")),
         R"(manifest: machine "web" supports 1..4 interfaces, got 5)"},
        {"interface without network",
         lab(twoNets(), machine("db", kOnBoth) + machine("web", "interfaces: [{address: 10.0.1.9}]")),
         R"(manifest: machine "web" interfaces[0].network is required)"},
        {"unknown network",
         lab(twoNets(), machine("web", "interfaces: [{network: front}, {network: back}, {network: side}]")),
         R"(manifest: machine "web" interfaces[2] names unknown network "side")"},
        {"attaching twice",
         lab(twoNets(), machine("web", "interfaces: [{network: front}, {network: back}, {network: front}]")),
         R"(manifest: machine "web" attaches to network "front" twice)"},
        {"exposed port only on a private network",
         lab(twoNets("", "private: true"),
             machine("db", "interfaces: [{network: front}]") +
                 machine("web", "interfaces: [{network: back}], expose: [{port: 22, proto: tcp}]")),
         R"(manifest: machine "web" exposes a port but has no non-private interface)"},
    });
}

TEST(ManifestRefusals, Addresses) {
    auto shorthand = [](const std::string& machines) { return lab("network: {subnet: 10.0.0.0/24}\n", machines); };
    expectRefusals({
        {"not an address", shorthand(machine("web", "address: 10.0.0.x")),
         R"(manifest: machine "web" address "10.0.0.x" is not an IPv4 address)"},
        {"broken prefix", shorthand(machine("web", "address: 10.0.0.5/x")),
         R"(manifest: machine "web" address "10.0.0.5/x" is not an IPv4 address)"},
        {"other mask", shorthand(machine("web", "address: 10.0.0.5/16")),
         R"(manifest: machine "web" address "10.0.0.5/16" mask must be /24, the subnet's)"},
        {"outside the shorthand subnet", shorthand(machine("web", "address: 10.0.1.5")),
         R"(manifest: machine "web" address "10.0.1.5" is outside network.subnet 10.0.0.0/24)"},
        {"outside a listed network",
         lab(twoNets(), machine("web", "interfaces: [{network: front}, {network: back, address: 10.0.1.9}]")),
         R"(manifest: machine "web" interfaces[1].address "10.0.1.9" is outside network "back" 10.0.2.0/24)"},
        {"network address", shorthand(machine("web", "address: 10.0.0.0")),
         R"(manifest: machine "web" address "10.0.0.0" is the subnet's network address)"},
        {"broadcast address", shorthand(machine("web", "address: 10.0.0.255")),
         R"(manifest: machine "web" address "10.0.0.255" is the subnet's broadcast address)"},
        {"gateway", shorthand(machine("web", "address: 10.0.0.1")),
         R"(manifest: machine "web" address "10.0.0.1" is the lab gateway)"},
        {"declared gateway",
         lab(twoNets("gateway: 10.0.1.254"), machine("web",
                                                     "interfaces: [{network: front, address: 10.0.1.254}, "
                                                     "{network: back}]")),
         R"(manifest: machine "web" interfaces[0].address "10.0.1.254" is the lab gateway)"},
        {"private network's first address",
         lab(twoNets("", "private: true"),
             machine("web", "interfaces: [{network: front}, {network: back, address: 10.0.2.1}]")),
         R"(manifest: machine "web" interfaces[1].address "10.0.2.1" is the lab gateway)"},
        {"taken address", shorthand(machine("web", "address: 10.0.0.5") + machine("db", "address: 10.0.0.5/24")),
         R"(manifest: machine "db" address "10.0.0.5/24" duplicates machine "web")"},
        {"own address in a networks lab", lab(twoNets(), machine("db", kOnBoth) + machine("web", "address: 10.0.2.9")),
         R"(manifest: machine "web" address "10.0.2.9" is outside network "front" 10.0.1.0/24)"},
    });
}
