// rename_dynamic_symbol LIBRARY OLD NEW
//
// Renames a symbol in the dynamic symbol table of a 64-bit little-endian ELF shared library, in place,
// and rebuilds the library's SysV symbol hash table so that the loader finds the new name. The names
// must have the same length. It exists because ELF linkers read an '@' in a symbol name as a version:
// a name that contains one can only be given to an exported symbol after linking.
//
// The library must be linked with --hash-style=sysv (a GNU hash table is refused, not rebuilt). Running
// it on a library already renamed does nothing.

#include <elf.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

class Image {
public:
    explicit Image(std::vector<uint8_t> bytes) : bytes(std::move(bytes)) {}

    // A copy of the record of type R at offset, checked against the file size.
    template <typename R>
    R read(uint64_t offset) const {
        check(offset, sizeof(R));
        R record;
        std::memcpy(&record, bytes.data() + offset, sizeof(R));
        return record;
    }
    template <typename R>
    void write(uint64_t offset, const R& record) {
        check(offset, sizeof(R));
        std::memcpy(bytes.data() + offset, &record, sizeof(R));
    }
    // The NUL-terminated string at offset within the string table [tableOffset, tableOffset + tableSize).
    std::string string(uint64_t tableOffset, uint64_t tableSize, uint64_t offset) const {
        if (offset >= tableSize) {
            throw std::runtime_error("string offset outside its table");
        }
        check(tableOffset, tableSize);
        const char* begin = reinterpret_cast<const char*>(bytes.data() + tableOffset + offset);
        const std::size_t room = static_cast<std::size_t>(tableSize - offset);
        const void* end = std::memchr(begin, '\0', room);
        if (end == nullptr) {
            throw std::runtime_error("unterminated string");
        }
        return std::string(begin, static_cast<const char*>(end));
    }
    uint8_t* at(uint64_t offset, uint64_t size) {
        check(offset, size);
        return bytes.data() + offset;
    }
    const std::vector<uint8_t>& data() const { return bytes; }

private:
    void check(uint64_t offset, uint64_t size) const {
        if (offset > bytes.size() || size > bytes.size() - offset) {
            throw std::runtime_error("truncated or corrupt ELF file");
        }
    }
    std::vector<uint8_t> bytes;
};

// The SysV ELF hash of a symbol name.
uint32_t elfHash(const std::string& name) {
    uint32_t h = 0;
    for (const char c : name) {
        h = (h << 4) + static_cast<uint8_t>(c);
        const uint32_t g = h & 0xf0000000u;
        if (g != 0) {
            h ^= g >> 24;
        }
        h &= ~g;
    }
    return h;
}

std::vector<uint8_t> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot open " + path);
    }
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    // In place: the file keeps its permissions, and its size does not change.
    std::ofstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

// Returns false when the library already has the new name and not the old one.
bool rename(Image& image, const std::string& oldName, const std::string& newName) {
    const auto header = image.read<Elf64_Ehdr>(0);
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB) {
        throw std::runtime_error("not a 64-bit little-endian ELF file");
    }
    if (header.e_shentsize != sizeof(Elf64_Shdr)) {
        throw std::runtime_error("unexpected section header size");
    }
    std::vector<Elf64_Shdr> sections;
    for (uint16_t i = 0; i < header.e_shnum; ++i) {
        sections.push_back(image.read<Elf64_Shdr>(header.e_shoff + uint64_t{i} * sizeof(Elf64_Shdr)));
    }
    const Elf64_Shdr* symbols = nullptr;
    const Elf64_Shdr* hash = nullptr;
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_type == SHT_DYNSYM) {
            symbols = &section;
        } else if (section.sh_type == SHT_HASH) {
            hash = &section;
        } else if (section.sh_type == SHT_GNU_HASH) {
            throw std::runtime_error("the library has a GNU hash table: link it with --hash-style=sysv");
        }
    }
    if (symbols == nullptr || hash == nullptr || symbols->sh_link >= sections.size() ||
        symbols->sh_entsize != sizeof(Elf64_Sym)) {
        throw std::runtime_error("no dynamic symbol table with a SysV hash table");
    }
    const Elf64_Shdr& strings = sections[symbols->sh_link];
    const uint64_t symbolCount = symbols->sh_size / sizeof(Elf64_Sym);

    std::vector<Elf64_Sym> entries;
    std::vector<std::string> names;
    for (uint64_t i = 0; i < symbolCount; ++i) {
        entries.push_back(image.read<Elf64_Sym>(symbols->sh_offset + i * sizeof(Elf64_Sym)));
        names.push_back(image.string(strings.sh_offset, strings.sh_size, entries.back().st_name));
    }

    uint64_t target = symbolCount;
    bool renamed = false;
    for (uint64_t i = 0; i < symbolCount; ++i) {
        if (names[i] == oldName) {
            if (target != symbolCount) {
                throw std::runtime_error("the old name appears twice");
            }
            target = i;
        } else if (names[i] == newName) {
            renamed = true;
        }
    }
    if (target == symbolCount) {
        if (renamed) {
            return false;
        }
        throw std::runtime_error("no dynamic symbol " + oldName);
    }
    if (renamed) {
        throw std::runtime_error("both names are already present");
    }

    // The linker may share string tails between names: refuse if another name uses the same bytes.
    const uint64_t begin = entries[target].st_name;
    const uint64_t end = begin + oldName.size();
    for (uint64_t i = 0; i < symbolCount; ++i) {
        const uint64_t otherBegin = entries[i].st_name;
        const uint64_t otherEnd = otherBegin + names[i].size();
        if (i != target && !names[i].empty() && otherBegin < end && begin < otherEnd) {
            throw std::runtime_error("the name's string is shared with " + names[i]);
        }
    }
    std::memcpy(image.at(strings.sh_offset + begin, newName.size()), newName.data(), newName.size());
    names[target] = newName;

    // Rebuild every chain: the bucket of the renamed symbol has changed.
    const auto bucketCount = image.read<uint32_t>(hash->sh_offset);
    const auto chainCount = image.read<uint32_t>(hash->sh_offset + 4);
    if (bucketCount == 0 || chainCount != symbolCount ||
        hash->sh_size < (2 + uint64_t{bucketCount} + chainCount) * 4) {
        throw std::runtime_error("corrupt hash table");
    }
    const uint64_t buckets = hash->sh_offset + 8;
    const uint64_t chains = buckets + uint64_t{bucketCount} * 4;
    for (uint32_t b = 0; b < bucketCount; ++b) {
        image.write<uint32_t>(buckets + uint64_t{b} * 4, STN_UNDEF);
    }
    for (uint32_t i = 0; i < chainCount; ++i) {
        image.write<uint32_t>(chains + uint64_t{i} * 4, STN_UNDEF);
    }
    for (uint32_t i = chainCount; i-- > 1;) {
        const uint64_t bucket = buckets + uint64_t{elfHash(names[i]) % bucketCount} * 4;
        image.write<uint32_t>(chains + uint64_t{i} * 4, image.read<uint32_t>(bucket));
        image.write<uint32_t>(bucket, i);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s LIBRARY OLD NEW\n", argv[0]);
        return 2;
    }
    const std::string path = argv[1];
    const std::string oldName = argv[2];
    const std::string newName = argv[3];
    try {
        if (oldName.size() != newName.size() || oldName.empty()) {
            throw std::runtime_error("the names must have the same, non-zero length");
        }
        Image image(readFile(path));
        if (rename(image, oldName, newName)) {
            writeFile(path, image.data());
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], path.c_str(), e.what());
        return 1;
    }
    return 0;
}
