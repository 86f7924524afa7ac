// Writes the manual page qx_denoise.1 to the file named by the one argument (the build runs it).
#include <cstdio>
#include <string>

#include "cli/man_page.h"
#include "cli/version.h"
#include "denoiser/denoiser.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.1\n", argv[0]);
        return 2;
    }
    const std::string page =
        Quillix::Cli::manPage(Filtering::Quillix::Denoiser::signature(), Quillix::Cli::versionText);
    std::FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    const bool written = std::fwrite(page.data(), 1, page.size(), file) == page.size();
    if (std::fclose(file) != 0 || !written) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
