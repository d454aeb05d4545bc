// Reader for NIST CAVP response files (.rsp): [ENCRYPT]/[DECRYPT] sections of NAME = value records.
#pragma once

#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace quarlock::test {

struct cavp_record {
    bool encrypt;
    std::map<std::string, std::string> fields;
};

inline std::vector<cavp_record> read_cavp(const std::string& path) {
    std::ifstream file(path);
    std::vector<cavp_record> records;
    bool encrypt = true;
    std::string line;
    auto trim = [](std::string s) {
        while (!s.empty() && (s.back() == '\r' || s.back() == ' ')) s.pop_back();
        while (!s.empty() && s.front() == ' ') s.erase(0, 1);
        return s;
    };
    while (std::getline(file, line)) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line == "[ENCRYPT]" || line == "[DECRYPT]") {
            encrypt = line == "[ENCRYPT]";
            continue;
        }
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string name = trim(line.substr(0, eq));
        if (name == "COUNT") records.push_back({encrypt, {}});
        if (!records.empty()) records.back().fields[name] = trim(line.substr(eq + 1));
    }
    return records;
}

}  // namespace quarlock::test
