// The programs and libraries the package ships speak of what runs here: their texts name no
// Windows component and no call this system never makes, nor a wording the user texts gave up.
// The texts are looked for where a program
// keeps them, in its constant data; the debug information is left out, since it repeats every
// name the headers of the libraries we build on declare.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::vector<std::string> ShippedFiles() {
    std::vector<std::string> files;
    std::string all = KELDORA_SHIPPED_FILES;
    size_t start = 0;
    while (start <= all.size()) {
        const size_t end = std::min(all.find(':', start), all.size());
        if (end > start) files.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

bool ReadAt(int fd, void* buf, size_t size, uint64_t offset) {
    return pread(fd, buf, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// The bytes of the sections that hold constant data and initialised variables. Empty with
// `error` set when the file is no 64-bit ELF file or cannot be read.
std::string DataSections(const std::string& path, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return {};
    }
    std::string data;
    Elf64_Ehdr eh{};
    std::vector<Elf64_Shdr> sections;
    if (!ReadAt(fd, &eh, sizeof eh, 0) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) ||
        eh.e_shstrndx >= eh.e_shnum) {
        error = path + " is no 64-bit ELF file";
    } else {
        sections.resize(eh.e_shnum);
        if (!ReadAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), eh.e_shoff))
            error = "cannot read the section headers of " + path;
    }
    std::string names;
    if (error.empty()) {
        const Elf64_Shdr& n = sections[eh.e_shstrndx];
        names.resize(n.sh_size);
        if (!ReadAt(fd, names.data(), names.size(), n.sh_offset))
            error = "cannot read the section names of " + path;
    }
    for (const Elf64_Shdr& s : sections) {
        if (!error.empty()) break;
        if (s.sh_type != SHT_PROGBITS || s.sh_name >= names.size()) continue;
        const std::string name = names.c_str() + s.sh_name;
        if (name != ".rodata" && name != ".data.rel.ro" && name != ".data") continue;
        std::string bytes(s.sh_size, '\0');
        if (!ReadAt(fd, bytes.data(), bytes.size(), s.sh_offset)) {
            error = "cannot read " + name + " of " + path;
            break;
        }
        data += bytes;
        data += '\0';
    }
    close(fd);
    return error.empty() ? data : std::string();
}

bool IsTextByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u != 0x7F;  // UTF-8 letters belong to the text
}

// The whole texts of `data` that hold `word`: each run of bytes without a control character
// around a place where the word is found, as strings(1) would show it.
std::vector<std::string> TextsWith(const std::string& data, const std::string& word) {
    std::vector<std::string> texts;
    size_t at = 0;
    while ((at = data.find(word, at)) != std::string::npos) {
        size_t begin = at, end = at + word.size();
        while (begin > 0 && IsTextByte(data[begin - 1])) --begin;
        while (end < data.size() && IsTextByte(data[end])) ++end;
        texts.push_back(data.substr(begin, end - begin));
        at = end;
    }
    return texts;
}

const char* const kForbidden[] = {
    "Windows", "Neustart des Systems", "CreateFileMapping", "CreateMutex", "MapViewOfFile",
    // Wordings the user texts gave up: one word for a thing, German
    // spacing, what a missing part is instead of its old name.
    "Passwort", "Multiuser", "z.B.", "TAPI-Fehler", "Systemkomponenten"};

TEST(ShippedStrings, NoWindowsWordsInWhatThePackageShips) {
    const std::vector<std::string> files = ShippedFiles();
    ASSERT_GE(files.size(), 10u) << KELDORA_SHIPPED_FILES;
    for (const std::string& path : files) {
        SCOPED_TRACE(path);
        std::string error;
        const std::string data = DataSections(path, error);
        ASSERT_TRUE(error.empty()) << error;
        ASSERT_FALSE(data.empty()) << "no constant data in " << path;
        const std::string name = path.substr(path.rfind('/') + 1);
        for (const char* word : kForbidden) {
            for (const std::string& text : TextsWith(data, word))
                ADD_FAILURE() << name << " holds \"" << word << "\" in: " << text;
        }
    }
}

// The reader finds what strings(1) finds: a text of this very program's constant data.
TEST(ShippedStrings, TheReaderFindsATextOfThisProgram) {
    static const char kMarker[] = "marker text: MapViewOfFile is never called here";
    std::string error;
    const std::string data = DataSections("/proc/self/exe", error);
    ASSERT_TRUE(error.empty()) << error;
    const std::vector<std::string> texts = TextsWith(data, "MapViewOfFile");
    EXPECT_NE(std::find(texts.begin(), texts.end(), kMarker), texts.end())
        << static_cast<const void*>(kMarker);
}

}  // namespace
