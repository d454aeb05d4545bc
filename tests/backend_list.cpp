// Prints registry.cpp's list of backends, one line each, in order of preference:
//     name family built runs constant_time features...
// built, runs (this machine supports it) and constant_time are yes or no, "-" for a backend this
// build does not have; features are the processor features it needs ("-" for none). The
// constant-time check reads it to know which backends to check.
//
// backend_list --required FEATURE... prints, comma-separated, the backends of this build whose
// features are all among those given: the ones a processor with those features must run. CI
// passes /proc/cpuinfo's flags, or an emulated processor's, and requires them.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "cipher/backend.hpp"

namespace {

bool among(std::string_view feature, int argc, char** argv) {
    for (int i = 2; i < argc; ++i)
        if (feature == argv[i]) return true;
    return false;
}

bool has_all_features(const quarlock::backend_row& row, int argc, char** argv) {
    std::string_view rest = row.features;
    while (!rest.empty()) {
        const std::size_t end = rest.find(' ');
        const std::string_view feature = rest.substr(0, end);
        if (!feature.empty() && !among(feature, argc, argv)) return false;
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--required") == 0) {
        std::string names;
        for (const quarlock::backend_row& row : quarlock::backend_table()) {
            if (!row.built || !has_all_features(row, argc, argv)) continue;
            if (!names.empty()) names += ',';
            names += row.name;
        }
        std::printf("%s\n", names.c_str());
        return 0;
    }
    if (argc != 1) {
        std::fprintf(stderr, "usage: backend_list [--required FEATURE...]\n");
        return 2;
    }
    const auto yes_no = [](bool b) { return b ? "yes" : "no"; };
    std::printf("name family built runs constant_time features\n");
    for (const quarlock::backend_row& row : quarlock::backend_table()) {
        const quarlock::backend* b = row.built;
        std::printf("%s %s %s %s %s %s\n", row.name, row.family, yes_no(b != nullptr),
                    b ? yes_no(b->supported()) : "-", b ? yes_no(b->constant_time) : "-",
                    *row.features ? row.features : "-");
    }
    return 0;
}
