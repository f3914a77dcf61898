// The library's outside face on Windows: the export table of quorvel.dll
// holds exactly the 24 names, the seed block is imported as data (the
// module-definition file marks it DATA, so its users get the block's
// address, not a call thunk), and a fresh copy of the DLL loads with zero
// seeds.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <set>
#include <string>

#include "quorvel.h"

namespace {

// The names of tools/quorvel.map, written by the build.
const std::set<std::string> kExports = {
#include "export_names.inc"
};

// The names in the export directory of a loaded module.
std::set<std::string> exported_names(HMODULE module) {
    std::set<std::string> out;
    const auto* base = reinterpret_cast<const unsigned char*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    if (dir.VirtualAddress == 0) return out;
    const auto* exp = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
    const auto* names = reinterpret_cast<const DWORD*>(base + exp->AddressOfNames);
    for (DWORD i = 0; i < exp->NumberOfNames; ++i)
        out.insert(reinterpret_cast<const char*>(base + names[i]));
    return out;
}

TEST(WindowsExports, ExactlyTheTwentyFourNames) {
    HMODULE lib = GetModuleHandleA("quorvel.dll");
    ASSERT_NE(lib, nullptr);
    EXPECT_EQ(exported_names(lib), kExports);
    EXPECT_EQ(exported_names(lib).size(), 24u);
}

TEST(WindowsExports, SeedBlockIsImportedAsData) {
    HMODULE lib = GetModuleHandleA("quorvel.dll");
    ASSERT_NE(lib, nullptr);
    const void* by_name = reinterpret_cast<const void*>(GetProcAddress(lib, "rrunif_"));
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(static_cast<const void*>(&rrunif_), by_name);
    const int a = 11, b = 22, c = 33;
    setrand_(&a, &b, &c);
    const auto* block = static_cast<const int*>(by_name);
    EXPECT_EQ(block[0], 11);
    EXPECT_EQ(block[1], 22);
    EXPECT_EQ(block[2], 33);
    EXPECT_EQ(sizeof(rrunif_), 12u);
}

TEST(WindowsExports, HostRoutinesComeFromRsDll) {
    // The library's import of intpr_ resolves to the DLL named R.dll.
    HMODULE host = GetModuleHandleA("R.dll");
    ASSERT_NE(host, nullptr);
    EXPECT_NE(GetProcAddress(host, "intpr_"), nullptr);
    EXPECT_NE(GetProcAddress(host, "rchkusr_"), nullptr);
}

TEST(WindowsExports, FreshCopyLoadsWithZeroSeeds) {
    // A private copy of the DLL is a separate instance: its seed block shows
    // the state at load, whatever earlier tests did to ours.
    char path[MAX_PATH];
    HMODULE lib = GetModuleHandleA("quorvel.dll");
    ASSERT_NE(lib, nullptr);
    ASSERT_GT(GetModuleFileNameA(lib, path, MAX_PATH), 0u);
    char dir[MAX_PATH];
    ASSERT_GT(GetTempPathA(MAX_PATH, dir), 0u);
    const std::string copy = std::string(dir) + "quorvel-copy-" + std::to_string(GetCurrentProcessId()) + ".dll";
    ASSERT_TRUE(CopyFileA(path, copy.c_str(), FALSE));
    HMODULE h = LoadLibraryA(copy.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h, lib);
    const auto* block = reinterpret_cast<const int*>(GetProcAddress(h, "rrunif_"));
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[0], 0);
    EXPECT_EQ(block[1], 0);
    EXPECT_EQ(block[2], 0);
    EXPECT_EQ(exported_names(h), kExports);
    FreeLibrary(h);
    DeleteFileA(copy.c_str());
}

}  // namespace
