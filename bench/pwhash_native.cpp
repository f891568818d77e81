// Native Argon2id (libsodium crypto_pwhash) at the page's three lock presets.
// Prints one JSON object per preset: {"preset", "opslimit", "memlimit", "runs", "median_ms"}.
// Usage: bench_pwhash [RUNS [PRESET]] (all three presets unless one is named)
#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Times key derivation on this machine, one preset after another. The same phrase, random salt and
// output buffer serve all runs, and each crypto_pwhash call is timed by itself, so setup and
// printing stay out of the figures. A preset's line is printed once its runs are done; a failing
// call ends the program with 1, leaving the lines already printed.
struct Preset {
    const char* name;
    unsigned long long opslimit;
    size_t memlimit;
};

// memlimit is in bytes, written as MiB shifted by 20: 96u << 20 is 100663296.
constexpr Preset kPresets[] = {
    {"quick", 1, 32u << 20},
    {"strong", 4, 96u << 20},
    {"vault", 6, 128u << 20},
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    const std::string only = argc > 2 ? argv[2] : "";
    if (sodium_init() < 0) {
        std::fprintf(stderr, "libsodium failed to initialise\n");
        return 1;
    }
    const char phrase[] = "correct-horse-battery-staple-42";
    unsigned char salt[crypto_pwhash_SALTBYTES];
    randombytes_buf(salt, sizeof salt);
    unsigned char key[32];
    for (const Preset& p : kPresets) {
        // A name that matches no preset skips them all, so nothing is printed and the exit code is
        // 0.
        if (!only.empty() && only != p.name) continue;
        std::vector<double> ms;
        for (int i = 0; i < runs; ++i) {
            auto start = std::chrono::steady_clock::now();
            // The length leaves out the terminating zero, so 31 bytes are hashed.
            if (crypto_pwhash(key, sizeof key, phrase, sizeof phrase - 1, salt, p.opslimit, p.memlimit,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
                std::fprintf(stderr, "crypto_pwhash failed (out of memory?)\n");
                return 1;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        // Sorting puts the median at index runs / 2: index 1 for the default three runs.
        std::sort(ms.begin(), ms.end());
        std::printf("{\"preset\":\"%s\",\"opslimit\":%llu,\"memlimit\":%zu,\"runs\":%d,\"median_ms\":%.1f}\n", p.name,
                    p.opslimit, p.memlimit, runs, ms[ms.size() / 2]);
    }
    sodium_memzero(key, sizeof key);
    return 0;
}
