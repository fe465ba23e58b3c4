// The firewall exception on nftables, in a table of its own ("inet keldora"). nftables cannot
// match a program, so the rules admit what the client receives instead: SSDP on UDP from the
// local networks (the private IPv4 ranges 10/8, 172.16/12, 192.168/16, the link-local ranges
// 169.254/16 and fe80::/10, and unique local IPv6 fc00::/7) - announcements to port 1900, and the
// answers to the client's own searches, which devices send from port 1900 to the port the search
// came from. Connection tracking does not see those answers as replies (the search went to a
// multicast address), so they are matched by their source port.
//
// An accept in one table does not overrule a drop in another: nftables runs every base chain of
// the input hook and a drop anywhere is final. Where another table drops input, the rules are
// added all the same and the action says which tables still decide.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "common/cpp/textutil.h"
#include "tools/deploykit/actions.h"

extern char** environ;

namespace kd::deploykit {

namespace {

constexpr const char* kTable = "keldora";
constexpr size_t kMaxOutput = 16u << 20;

struct NftResult {
    int exitCode = -1;  // -1: nft could not be started
    std::string out;
};

std::string NftProgram() {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty() && access((dir + "/nft").c_str(), X_OK) == 0) return dir + "/nft";
        start = end + 1;
    }
    return {};
}

// Runs nft with `args`, feeding `input` to it, and collects its standard output.
NftResult Nft(const std::vector<std::string>& args, const std::string& input = {}) {
    NftResult r;
    std::string program = NftProgram();
    if (program.empty()) return r;
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) return r;
    if (pipe2(out, O_CLOEXEC) != 0) {
        close(in[0]);
        close(in[1]);
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(program.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    int rc = posix_spawn(&child, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
        close(in[1]);
        close(out[0]);
        return r;
    }
    // The rule set is small; nft reads all of it before it writes anything.
    for (size_t done = 0; done < input.size();) {
        ssize_t w = write(in[1], input.data() + done, input.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    close(in[1]);
    char buf[65536];
    for (;;) {
        ssize_t n = read(out[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (r.out.size() < kMaxOutput) r.out.append(buf, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return r;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    return r;
}

// A comment nft takes: printable, without quotes or backslashes, bounded.
std::string CommentText(const std::string& text) {
    std::string out;
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 32 && c != '"' && c != '\\' && c != 127)
            out.push_back(c);
    out.resize(Utf8PrefixLength(out, 100));
    return out;
}

bool HasVerdict(const nlohmann::json& expr, const char* verdict) {
    if (expr.is_object()) {
        if (expr.contains(verdict)) return true;
        for (const auto& [k, v] : expr.items())
            if (HasVerdict(v, verdict)) return true;
    } else if (expr.is_array()) {
        for (const auto& v : expr)
            if (HasVerdict(v, verdict)) return true;
    }
    return false;
}

// The other tables that filter incoming packets and drop or reject some: the firewall in use.
// Empty when there is none.
std::set<std::string> FirewallTables(const std::string& rulesetJson) {
    std::set<std::string> filtering, dropping;
    nlohmann::json doc = nlohmann::json::parse(rulesetJson, nullptr, false);
    if (!doc.is_object() || !doc.contains("nftables") || !doc["nftables"].is_array()) return {};
    for (const auto& item : doc["nftables"]) {
        if (item.contains("chain")) {
            const auto& c = item["chain"];
            std::string table = c.value("family", "") + " " + c.value("table", "");
            if (c.value("table", "") == kTable || c.value("hook", "") != "input") continue;
            std::string family = c.value("family", "");
            if (family != "ip" && family != "ip6" && family != "inet") continue;
            filtering.insert(table);
            if (c.value("policy", "") == "drop") dropping.insert(table);
        } else if (item.contains("rule")) {
            const auto& r = item["rule"];
            std::string table = r.value("family", "") + " " + r.value("table", "");
            if (r.contains("expr") &&
                (HasVerdict(r["expr"], "drop") || HasVerdict(r["expr"], "reject")))
                dropping.insert(table);
        }
    }
    std::set<std::string> both;
    for (const auto& t : dropping)
        if (filtering.count(t)) both.insert(t);
    return both;
}

std::string RuleSet(const std::string& comment) {
    std::string c = "comment \"" + comment + "\"";
    return std::string("table inet ") + kTable + "\n" + "delete table inet " + kTable + "\n" +
           "table inet " + kTable +
           " {\n"
           "  set lan4 { type ipv4_addr; flags interval; elements = { 10.0.0.0/8, "
           "172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 }; }\n"
           "  set lan6 { type ipv6_addr; flags interval; elements = { fc00::/7, fe80::/10 }; }\n"
           "  chain ssdp_in {\n"
           "    type filter hook input priority filter - 10; policy accept;\n"
           "    ip saddr @lan4 udp dport 1900 accept " +
           c +
           "\n"
           "    ip6 saddr @lan6 udp dport 1900 accept " +
           c +
           "\n"
           "    ip saddr @lan4 udp sport 1900 accept " +
           c +
           "\n"
           "    ip6 saddr @lan6 udp sport 1900 accept " +
           c +
           "\n"
           "  }\n"
           "}\n";
}

}  // namespace

int AddFirewallException(const char* program, const char* name) {
    if (!program || !*program || !name || !*name) return 0;
    if (NftProgram().empty()) {
        std::fprintf(stderr,
                     "deploykit: no firewall in use (nftables is not installed); "
                     "nothing added\n");
        return 1;
    }
    NftResult list = Nft({"-j", "list", "ruleset"});
    if (list.exitCode != 0) {
        std::fprintf(stderr, "deploykit: the firewall rules cannot be read (nft list ruleset)\n");
        return 0;
    }
    std::set<std::string> firewall = FirewallTables(list.out);
    if (firewall.empty()) {
        std::fprintf(stderr, "deploykit: no firewall in use; nothing added\n");
        return 1;
    }
    NftResult add = Nft({"-f", "-"}, RuleSet(CommentText(std::string(name) + ": " + program)));
    if (add.exitCode != 0) {
        std::fprintf(stderr, "deploykit: nft could not add the table inet %s\n", kTable);
        return 0;
    }
    std::string tables;
    for (const auto& t : firewall) tables += (tables.empty() ? "" : ", ") + t;
    std::fprintf(stderr,
                 "deploykit: SSDP (UDP port 1900) from the local networks admitted in table inet "
                 "%s; the tables %s still decide on their own\n",
                 kTable, tables.c_str());
    return 1;
}

int RemoveFirewallException(const char*, const char*) {
    if (NftProgram().empty()) return 1;
    // Adding the table first makes the deletion succeed whether or not it was there.
    NftResult del = Nft(
        {"-f", "-"}, std::string("table inet ") + kTable + "\ndelete table inet " + kTable + "\n");
    return del.exitCode == 0 ? 1 : 0;
}

}  // namespace kd::deploykit
