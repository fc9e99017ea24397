/*
 * Builds a polkit rule in JavaScript that lets the listed unprivileged accounts manage only
 * systemd units whose names begin with "Orvantis.", and reads the account list back out of such a
 * rule. Provision first reads the current file, but only if it is a regular file. It keeps the
 * accounts it can parse there, drops any that are now superusers, adds the new account, and
 * rebuilds the text. It writes the file atomically, owned by root with mode 0644, and only when
 * the text differs. Each name passes Refusal before it is placed in the rule.
 */
#include "Setup.Platform/Linux/OrvantisPolkitRule.h"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>

#include "Setup.Platform/HostPaths.h"
#include "Setup.Platform/Linux/ServiceAccount.h"
#include "Support/AtomicFile.h"
#include "Support/Text.h"

namespace Setup::Platform::Linux {
namespace fs = std::filesystem;

namespace {
// BuildRuleContent writes this exact prefix before every account, and ParseAccounts searches for
// it, so the two must change together.
constexpr std::string_view UserTest = "subject.user == \"";
}

std::string_view OrvantisPolkitRule::DefaultRuleFile() { return HostPaths::PolkitRuleFile; }

std::string OrvantisPolkitRule::BuildRuleContent(const std::string& account) {
    return BuildRuleContent(std::vector<std::string>{account});
}

std::string OrvantisPolkitRule::BuildRuleContent(const std::vector<std::string>& accounts) {
    // Refusal admits only letters, digits, '_', '.' and '-', so a name cannot close the quoted
    // string it is put in.
    if (accounts.empty()) throw std::invalid_argument("The polkit rule needs at least one service account.");
    for (const auto& account : accounts)
        if (auto refusal = ServiceAccount::Refusal(account))
            throw std::invalid_argument("Service account " + *refusal + ".");

    std::string t;
    auto line = [&](std::string_view text) {
        t += text;
        t += '\n';
    };
    line(GeneratorHeader);
    line("// Grants the unprivileged Orvantis service account permission to");
    line("// start/stop/restart ONLY Orvantis-managed systemd units");
    line("// (unit names prefixed \"Orvantis.\").");
    line("polkit.addRule(function(action, subject) {");
    line("    if (action.id == \"org.freedesktop.systemd1.manage-units\" &&");
    // Example: accounts {a, b} give the lines `(subject.user == "a" ||` and `subject.user == "b"))
    // {`.
    if (accounts.size() == 1) {
        line("        subject.user == \"" + accounts[0] + "\") {");
    } else {
        for (size_t i = 0; i < accounts.size(); ++i) {
            std::string text = i == 0 ? "        (" : "         ";
            text += "subject.user == \"" + accounts[i] + "\"";
            text += i + 1 < accounts.size() ? " ||" : ")) {";
            line(text);
        }
    }
    line("        var unit = action.lookup(\"unit\");");
    line("        if (unit && unit.indexOf(\"Orvantis.\") == 0) {");
    line("            return polkit.Result.YES;");
    line("        }");
    line("    }");
    line("});");
    return t;
}

std::vector<std::string> OrvantisPolkitRule::ParseAccounts(std::string_view content) {
    std::vector<std::string> accounts;
    // A file without the generator header yields no accounts, so a rule written by hand is never
    // merged in.
    if (!Support::Text::StartsWith(content, std::string(GeneratorHeader) + "\n")) return accounts;
    for (size_t at = content.find(UserTest); at != std::string_view::npos; at = content.find(UserTest, at)) {
        at += UserTest.size();
        size_t end = content.find('"', at);
        if (end == std::string_view::npos) break;
        std::string account(content.substr(at, end - at));
        // Invalid names are skipped, and a repeated name keeps only its first place.
        if (ServiceAccount::IsValidPosixAccountName(account) &&
            std::find(accounts.begin(), accounts.end(), account) == accounts.end())
            accounts.push_back(std::move(account));
        // The next search starts at the closing quote, past this account.
        at = end;
    }
    return accounts;
}

std::vector<std::string> OrvantisPolkitRule::ReadAccounts(const std::string& ruleFile) {
    try {
        return ParseAccounts(Support::ReadFileNoFollow(ruleFile));
    } catch (const std::exception&) {
        // Any failure to read counts as no accounts.
        return {};
    }
}

OrvantisPolkitRule::ProvisionResult OrvantisPolkitRule::Provision(const std::string& account,
                                                                  const std::string& ruleFile) {
    if (Support::Text::IsBlank(account)) return {false, "Service account name is empty — nothing to grant."};
    try {
        if (auto refusal = ServiceAccount::Refusal(account)) return {false, "Service account " + *refusal + "."};
        const fs::path file(ruleFile);
        fs::create_directories(file.parent_path());

        std::optional<std::string> existing;
        struct stat st {};
        // Anything other than a regular file leaves existing empty, so the rule is rebuilt from
        // this account alone.
        if (::lstat(ruleFile.c_str(), &st) == 0 && S_ISREG(st.st_mode)) existing = Support::ReadFileNoFollow(ruleFile);

        std::vector<std::string> accounts = existing ? ParseAccounts(*existing) : std::vector<std::string>{};
        // An account that has become a superuser since is not granted again.
        std::erase_if(accounts, [](const std::string& a) { return ServiceAccount::IsSuperuserAccount(a); });
        // A new account goes last, and one already present is not added twice.
        if (std::find(accounts.begin(), accounts.end(), account) == accounts.end()) accounts.push_back(account);

        const std::string content = BuildRuleContent(accounts);
        // An unchanged rule is not rewritten.
        if (existing && *existing == content) return {true, std::nullopt};
        Support::AtomicWriteOptions options;
        options.Mode = 0644;
        options.Uid = 0;
        options.Gid = 0;
        Support::WriteFileAtomic(ruleFile, content, options);
        return {true, std::nullopt};
    } catch (const std::exception& e) {
        // Errors become a failed result, including a refusal thrown by BuildRuleContent.
        return {false, e.what()};
    }
}

}  // namespace Setup::Platform::Linux
