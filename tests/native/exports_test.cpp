// The library's outside face: exactly the 24 names, rrunif_ a 12-byte data
// symbol, and nothing run at load.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>

#include "quorvel.h"

namespace {

const std::set<std::string> kExports = {
    "cholesky_", "cloga_",    "clogb_",   "clogc_",  "dlubksb_",   "dludcmp_",
    "dmvn_",     "hpd_",      "invdet_",  "logposta_", "logpostb_", "logpostc_",
    "mha_",      "mhb_",      "mhc_",     "mvnchol_", "normalvec_", "permuta_",
    "ppnda_",    "rmvnorm_",  "rnorm_",   "rrunif_", "runif_",     "setrand_"};

struct Symbol {
    char type;
    unsigned long size;
};

// Defined dynamic symbols of a shared object, from nm.
std::map<std::string, Symbol> defined_symbols(const std::string& path) {
    std::map<std::string, Symbol> out;
    const std::string cmd = "nm -D -S --defined-only '" + path + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[1024];
    while (std::fgets(line, sizeof line, p)) {
        char f1[256] = {}, f2[256] = {}, f3[256] = {}, f4[512] = {};
        const int n = std::sscanf(line, "%255s %255s %255s %511s", f1, f2, f3, f4);
        if (n == 4) out[f4] = {f3[0], std::stoul(f2, nullptr, 16)};
        else if (n == 3) out[f3] = {f2[0], 0};
    }
    pclose(p);
    return out;
}

TEST(Exports, ExactlyTheTwentyFourNames) {
    const auto syms = defined_symbols(QUORVEL_LIBRARY_PATH);
    ASSERT_FALSE(syms.empty()) << "nm found no symbols in " << QUORVEL_LIBRARY_PATH;
    std::set<std::string> names;
    for (const auto& [name, sym] : syms) names.insert(name);
    EXPECT_EQ(names, kExports);
}

TEST(Exports, SeedBlockIsATwelveByteDataSymbol) {
    const auto syms = defined_symbols(QUORVEL_LIBRARY_PATH);
    ASSERT_TRUE(syms.count("rrunif_"));
    const Symbol s = syms.at("rrunif_");
    EXPECT_TRUE(s.type == 'B' || s.type == 'D') << "type " << s.type;
#ifdef QUORVEL_SANITIZED  // clang's AddressSanitizer counts its red zone in the size
    EXPECT_GE(s.size, 12u);
#else
    EXPECT_EQ(s.size, 12u);
#endif
    EXPECT_EQ(sizeof(rrunif_), 12u);
    for (const char* routine : {"cloga_", "mha_", "runif_", "hpd_"})
        EXPECT_EQ(syms.at(routine).type, 'T') << routine;
}

TEST(Exports, VersionScriptListsTheSameNames) {
    FILE* f = std::fopen(QUORVEL_MAP_PATH, "r");
    ASSERT_NE(f, nullptr);
    std::set<std::string> names;
    char word[256];
    while (std::fscanf(f, "%255s", word) == 1) {
        std::string w(word);
        if (w.size() > 2 && w.back() == ';' && w[w.size() - 2] == '_')
            names.insert(w.substr(0, w.size() - 1));
    }
    std::fclose(f);
    EXPECT_EQ(names, kExports);
}

TEST(Exports, FreshCopyLoadsWithZeroSeedsAndNoConstructors) {
    // A private copy of the shared object is a separate instance: its seed
    // block shows the state at load, whatever earlier tests did to ours.
    char dir[] = "/tmp/quorvel-load-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/libcopy.so";
    ASSERT_EQ(std::system(("cp '" + std::string(QUORVEL_LIBRARY_PATH) + "' '" + copy + "'").c_str()), 0);
    void* h = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(h, nullptr) << dlerror();
    const auto* block = static_cast<const int*>(dlsym(h, "rrunif_"));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(block[2], 0);
    dlclose(h);

#ifndef QUORVEL_SANITIZED  // sanitizer instrumentation adds its own constructors
    // At most the tool chain's own frame_dummy entry in .init_array: no
    // static constructors of the library's.
    FILE* p = popen(("readelf -W -S '" + copy + "' | awk '$2 == \".init_array\" {print $6}'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char size_hex[64] = "0";
    const int got = std::fscanf(p, "%63s", size_hex);
    pclose(p);
    const unsigned long size = got == 1 ? std::stoul(size_hex, nullptr, 16) : 0;
    EXPECT_LE(size, sizeof(void*));
#endif
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

}  // namespace
