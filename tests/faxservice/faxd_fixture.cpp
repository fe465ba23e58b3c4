/*
 * Test helpers for the fax service: Api loads the fax client library once, and ListQueue, Submit
 * and RegisterFaxBridge each connect or call through it and clean up while keeping the errno of
 * the call that mattered. MinimalTiff and MinimalPdf build small valid documents in memory.
 * FaxService starts the service binary in the foreground with KELDORA_FAXDOC set to a page check
 * program any user can run, and counts as ready only after the service prints its ready line.
 * SmallDisk mounts a size-limited tmpfs that Fill almost fills and Empty frees again.
 */
#include "tests/faxservice/faxd_fixture.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/system/folders.h"

namespace faxtest {

using namespace std::chrono_literals;

// Where the build puts the fax client library; Api loads FAX_CLIENT_LIBRARY from it.
std::string ClientLibraryFolder() {
    return kd::test::BuildPath("platform/faxservice");
}

std::string FaxBridgePath() {
    return kd::test::BuildPath("client/app/faxbridge.so");
}

// Loaded once, on first use, and never unloaded; if the library cannot be loaded every pointer in
// the table is null, and a missing symbol leaves only its own pointer null.
const FaxApi& Api() {
    static FaxApi api = [] {
        FaxApi a{};
        // FAX_CLIENT_LIBRARY is a string literal, joined to the "/" at compile time.
        void* lib = dlopen((ClientLibraryFolder() + "/" FAX_CLIENT_LIBRARY).c_str(), RTLD_NOW);
        EXPECT_NE(lib, nullptr) << dlerror();
        if (lib == nullptr) return a;
        a.connect = reinterpret_cast<PFAXCONNECTFAXSERVERA>(dlsym(lib, "FaxConnectFaxServerA"));
        a.close = reinterpret_cast<PFAXCLOSE>(dlsym(lib, "FaxClose"));
        a.freeBuffer = reinterpret_cast<PFAXFREEBUFFER>(dlsym(lib, "FaxFreeBuffer"));
        a.send = reinterpret_cast<PFAXSENDDOCUMENTA>(dlsym(lib, "FaxSendDocumentA"));
        a.complete = reinterpret_cast<PFAXCOMPLETEJOBPARAMSA>(dlsym(lib, "FaxCompleteJobParamsA"));
        a.enumJobs = reinterpret_cast<PFAXENUMJOBSA>(dlsym(lib, "FaxEnumJobsA"));
        a.enumJobsW = reinterpret_cast<PFAXENUMJOBSW>(dlsym(lib, "FaxEnumJobsW"));
        a.registerProvider = reinterpret_cast<PFAXREGISTERSERVICEPROVIDERW>(
            dlsym(lib, "FaxRegisterServiceProviderW"));
        a.unregisterProvider = reinterpret_cast<PFAXUNREGISTERSERVICEPROVIDERW>(
            dlsym(lib, "FaxUnregisterServiceProviderW"));
        return a;
    }();
    return api;
}

// Refills jobs with one entry per queued job and returns false if connecting or enumerating fails;
// the enumeration's errno is kept for the caller across the free and close that follow.
bool ListQueue(std::vector<QueuedJob>* jobs) {
    jobs->clear();
    HANDLE fax = nullptr;
    if (!Api().connect(nullptr, &fax)) return false;
    PFAX_JOB_ENTRYA entries = nullptr;
    DWORD count = 0;
    const bool ok = Api().enumJobs(fax, &entries, &count);
    const int e = errno;
    for (DWORD i = 0; ok && i < count; ++i)
        jobs->push_back({entries[i].JobId, entries[i].QueueStatus, entries[i].Status,
                         entries[i].UserName, entries[i].RecipientNumber});
    if (ok) Api().freeBuffer(entries);
    Api().close(fax);
    errno = e;
    return ok;
}

// Submits file to number with the defaults from FaxCompleteJobParamsA and returns the job id, or 0
// if connecting, filling the parameters or sending fails; the failing step's errno survives the
// cleanup calls.
uint32_t Submit(const std::string& file, const char* number) {
    HANDLE fax = nullptr;
    if (!Api().connect(nullptr, &fax)) return 0;
    PFAX_JOB_PARAMA params = nullptr;
    PFAX_COVERPAGE_INFOA cover = nullptr;
    DWORD id = 0;
    if (Api().complete(&params, &cover)) {
        // Only the recipient number replaces a default.
        params->RecipientNumber = number;
        if (!Api().send(fax, file.c_str(), params, nullptr, &id)) id = 0;
        const int e = errno;
        Api().freeBuffer(params);
        Api().freeBuffer(cover);
        errno = e;
    }
    const int e = errno;
    Api().close(fax);
    errno = e;
    return id;
}

// Builds a one-page, 16 by 4 pixel, uncompressed TIFF whose single directory follows the 8-byte
// header.
std::string MinimalTiff() {
    std::string t("II*\0\x08\0\0\0", 8);
    // u16 appends the low byte first and u32 the low half first, so every value is little-endian.
    auto u16 = [&](unsigned v) { t += {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    const unsigned width = 16, rows = 4;
    // data is where the pixels start: 8-byte header, 2-byte count, 8 entries of 12 bytes and a
    // 4-byte next offset give 110; each row is width / 8 = 2 bytes, so the pixels take 8 bytes.
    const unsigned entries = 8, data = 8 + 2 + entries * 12 + 4;
    // Tag, type (3 short, 4 long), value.
    const unsigned tags[entries][3] = {
        {256, 3, width}, {257, 3, rows}, {258, 3, 1},    {259, 3, 1},  // uncompressed
        {262, 3, 0},     {273, 4, data}, {278, 3, rows}, {279, 4, width / 8 * rows}};
    u16(entries);
    for (const auto& tag : tags) {
        u16(tag[0]);
        u16(tag[1]);
        u32(1);
        // A short fills the first two bytes of the 4-byte value field and is padded with zero; a
        // long takes all four.
        if (tag[1] == 3) {
            u16(tag[2]);
            u16(0);
        } else {
            u32(tag[2]);
        }
    }
    u32(0);  // no further page
    // The length argument copies exactly 8 bytes, including the zero bytes a plain literal would
    // stop at.
    t += std::string("\xFF\x00\x0F\xF0\x00\xFF\xF0\x0F", width / 8 * rows);
    return t;
}

// Object 1 is the catalog, 2 the page tree, 3 the font, and page i, counted from 0, is object 4 +
// 2i with its content stream 5 + 2i; for 2 pages Kids is "4 0 R 6 0 R " and there are 7 objects.
std::string MinimalPdf(int pages) {
    std::vector<std::string> objects;
    std::string kids;
    for (int i = 0; i < pages; ++i) kids += std::to_string(4 + 2 * i) + " 0 R ";
    objects.push_back("<< /Type /Catalog /Pages 2 0 R >>");
    objects.push_back("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) +
                      " >>");
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    for (int i = 0; i < pages; ++i) {
        const std::string text = "BT /F1 36 Tf 72 700 Td (Page " + std::to_string(i + 1) +
                                 " of a fax) Tj ET 72 72 450 300 re f";
        objects.push_back(
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << "
            "/Font << /F1 3 0 R >> >> /Contents " +
            std::to_string(5 + 2 * i) + " 0 R >>");
        // The Length is text.size(), the bytes between the line break after stream and the one
        // before endstream.
        objects.push_back("<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text +
                          "\nendstream");
    }
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        // Each object's byte offset is recorded before it is appended, for the cross-reference
        // table.
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    // The table starts at object 0, the free entry, so it has objects.size() + 1 rows, 8 for 2
    // pages; each row is 20 bytes with a 10-digit offset.
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    // startxref gives the byte offset at which the xref keyword starts.
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

namespace {

// The page check of the build tree, not an installed one. The service runs it as the submitter
// (root's documents as nobody), who cannot pass a private home folder on the way to the build:
// then a copy in a folder everybody may enter stands in for it, as the installed one would. The
// program links no library of the build, so the copy runs on its own.
std::string PageCheckProgram() {
    // Chosen once: the build's own program when others can reach it, else a copy in a new 0755
    // folder under /tmp; any failure along the way falls back to the build path.
    static const std::string program = [] {
        const std::string built = kd::test::BuildPath("tools/faxdoc/faxdoc");
        if (kd::test::ReachableByOthers(built)) return built;
        char folder[] = "/tmp/keldora-faxdoc.XXXXXX";
        if (mkdtemp(folder) == nullptr || chmod(folder, 0755) != 0) return built;
        const std::string copy = std::string(folder) + "/faxdoc";
        const std::string bytes = kd::test::ReadFile(built);
        // O_EXCL makes the open fail if a file of that name is already in the folder.
        const int fd = open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
        if (fd < 0) return built;
        const bool written = !bytes.empty() && write(fd, bytes.data(), bytes.size()) ==
                                                   static_cast<ssize_t>(bytes.size());
        if (close(fd) != 0 || !written || chmod(copy.c_str(), 0755) != 0) return built;
        // The folder name is kept in a static because atexit takes a function without captures;
        // the copy and its folder are removed at exit.
        static std::string removeAtExit;
        removeAtExit = folder;
        std::atexit([] {
            unlink((removeAtExit + "/faxdoc").c_str());
            rmdir(removeAtExit.c_str());
        });
        return copy;
    }();
    return program;
}

}  // namespace

// The caller's values override the KELDORA_FAXDOC default; ok_ is set only if the service started
// and printed "fax service ready" within 20 s.
FaxService::FaxService(const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all{{"KELDORA_FAXDOC", PageCheckProgram()}};
    for (const auto& [name, value] : env) all[name] = value;
    proc_ = std::make_unique<kd::test::ChildProcess>(
        kd::test::BuildPath("platform/faxservice/keldora-faxd"),
        std::vector<std::string>{"--foreground"}, all);
    ok_ = proc_->started() && proc_->WaitForOutput("fax service ready", 20s);
}

// Sends signal 15, SIGTERM, to a service that was started.
FaxService::~FaxService() {
    if (proc_ && proc_->started()) {
        proc_->Kill(15);
    }
}

// Mounts a tmpfs of the given size on folder, making the folder first; mounting needs the
// privilege to mount, and on any failure why_ names the step and the system error.
SmallDisk::SmallDisk(const std::string& folder, const char* size) : folder_(folder) {
    if (!kd::sys::MakeDirs(folder, 0700)) {
        why_ = "cannot make " + folder + ": " + std::strerror(errno);
        return;
    }
    const std::string options = std::string("size=") + size + ",mode=0700";
    mounted_ =
        mount("keldora-test", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    if (!mounted_) why_ = "cannot mount a file system on " + folder + ": " + std::strerror(errno);
}

SmallDisk::~SmallDisk() {
    // Detached: a service still running keeps its folder until it ends.
    if (mounted_) umount2(folder_.c_str(), MNT_DETACH);
}

// Leaves left bytes free: writes 4096-byte blocks, at most 65536 of them, until one write comes up
// short, then cuts the filler back by left; e.g. 262144 bytes written with left 8192 truncates it
// to 253952. Returns false if the filler cannot be opened, the disk never filled, or the truncate
// fails.
bool SmallDisk::Fill(size_t left) {
    const std::string filler = folder_ + "/.filler";
    // O_NOFOLLOW refuses a filler that is a symlink.
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    off_t written = 0;
    // Bounded by the size of any disk a test mounts.
    for (int i = 0; i < 65536; ++i) {
        if (write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
        written += static_cast<off_t>(block.size());
    }
    const bool full = errno == ENOSPC && written > static_cast<off_t>(left);
    const bool ok = full && ftruncate(fd, written - static_cast<off_t>(left)) == 0;
    close(fd);
    return ok;
}

void SmallDisk::Empty() {
    // Removing the filler gives its space back.
    unlink((folder_ + "/.filler").c_str());
}

// Registers faxbridge.so from the build under kFaxBridgeGuid and the name "ZORV Network Fax"; the
// path is widened one byte per char16_t, and the last argument is an empty string.
bool RegisterFaxBridge() {
    const std::string path = FaxBridgePath();
    std::u16string wide(path.begin(), path.end());
    return Api().registerProvider(kFaxBridgeGuid, u"ZORV Network Fax", wide.c_str(), u"");
}

}  // namespace faxtest
