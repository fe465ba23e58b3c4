// Fax documents side by side with the tools a user would reach for instead, on the same files:
// fax TIFFs of 1, 10 and 50 dense text pages, printed with faxprint from a PDF. Every contender
// runs as its own process, ours as the faxdoc command, so start-up costs are alike; each run
// reports the child's peak resident memory, which shows whether memory grows with the page
// count.
//
//   faxdoc check        vs  tiff2rgba                 (validation: every page decoded)
//   faxdoc pdf          vs  tiff2pdf -n
//   faxdoc png          vs  convert 'IN[0]' -scale    (first-page thumbnail)
//   faxdoc sff          vs  tiffcp -c g3:1d:fill
//   faxdoc headline     vs  tiffcp -c g4
//   faxdoc tiff         (read and write back; no counterpart)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::string g_work;                      // temporary folder for documents and outputs
std::map<int, std::string> g_documents;  // page count -> fax TIFF

struct Child {
    int exitCode = -1;
    long peakKiB = 0;
};

std::string Which(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string candidate = dir + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs a program with its output thrown away; its exit code and peak memory.
Child Run(const std::vector<std::string>& argv, const std::string& stdoutTo = "/dev/null") {
    Child c;
    std::string program = Which(argv[0]);
    if (program.empty()) return c;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, stdoutTo.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return c;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return c;
    c.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    c.peakKiB = usage.ru_maxrss;
    return c;
}

// Dense text: 72 lines of 96 characters of 8-point Courier per A4 page, different on every
// page, so the fax coder has real work and the compressors no easy repeats.
std::string DensePostScript(int pages) {
    static const char* kWords[] = {"Faxdienst",    "Rechnung",  "Lieferung", "Bestellnummer",
                                   "Kundennummer", "Datum",     "Betrag",    "Summe",
                                   "zahlbar",      "innerhalb", "Tagen",     "netto",
                                   "Skonto",       "Anschrift", "Telefon",   "Postfach",
                                   "Artikel",      "Menge",     "Preis",     "EUR"};
    std::ostringstream ps;
    ps << "%!PS-Adobe-3.0\n%%Pages: " << pages << "\n%%EndComments\n";
    unsigned seed = 12345;
    for (int p = 1; p <= pages; ++p) {
        ps << "%%Page: " << p << " " << p << "\n<< /PageSize [595 842] >> setpagedevice\n"
           << "/Courier findfont 8 scalefont setfont\n";
        for (int line = 0; line < 72; ++line) {
            std::string text;
            while (text.size() < 96) {
                seed = seed * 1103515245u + 12345u;
                text += kWords[(seed >> 16) % 20];
                text += (seed >> 8) % 7 == 0 ? " 4711, " : " ";
            }
            text.resize(96);
            ps << "30 " << 800 - line * 11 << " moveto (" << text << ") show\n";
        }
        ps << "showpage\n";
    }
    ps << "%%EOF\n";
    return ps.str();
}

std::string FaxprintPath() {
    return std::string(KELDORA_BUILD_DIR) + "/faxprinter/faxprint";
}

std::string FaxdocPath() {
    return std::string(KELDORA_BUILD_DIR) + "/tools/faxdoc/faxdoc";
}

// PostScript -> PDF with Ghostscript -> fax TIFF with faxprint, as a printed document arrives.
bool MakeDocument(int pages) {
    std::string dir = g_work + "/doc" + std::to_string(pages);
    fs::create_directories(dir + "/spool");
    std::ofstream(dir + "/doc.ps") << DensePostScript(pages);
    if (Run({"gs", "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=pdfwrite",
             "-sOutputFile=" + dir + "/doc.pdf", dir + "/doc.ps"})
            .exitCode != 0) {
        return false;
    }
    if (Run({FaxprintPath(), "--spool", dir + "/spool", dir + "/doc.pdf"}).exitCode != 0) {
        return false;
    }
    for (const auto& e : fs::directory_iterator(dir + "/spool")) {
        if (e.path().extension() == ".tif") {
            g_documents[pages] = e.path().string();
            return true;
        }
    }
    return false;
}

using Command = std::vector<std::string> (*)(const std::string& in, const std::string& out);

void RunCommand(benchmark::State& state, Command command, const char* outName) {
    const int pages = static_cast<int>(state.range(0));
    const std::string& in = g_documents[pages];
    const std::string out = g_work + "/" + outName;
    std::vector<std::string> argv = command(in, out);
    if (Which(argv[0]).empty()) {
        state.SkipWithError((argv[0] + " is not installed").c_str());
        return;
    }
    long peak = 0;
    for (auto _ : state) {
        Child c = Run(argv);
        if (c.exitCode != 0) {
            state.SkipWithError((argv[0] + " failed").c_str());
            return;
        }
        peak = std::max(peak, c.peakKiB);
    }
    struct stat inSt {
    }, outSt{};
    stat(in.c_str(), &inSt);
    state.counters["peak_KiB"] = static_cast<double>(peak);
    state.counters["in_KiB"] = static_cast<double>(inSt.st_size) / 1024.0;
    if (stat(out.c_str(), &outSt) == 0) {
        state.counters["out_KiB"] = static_cast<double>(outSt.st_size) / 1024.0;
    }
    state.SetLabel(std::to_string(pages) + (pages == 1 ? " page" : " pages"));
}

std::vector<std::string> FaxdocCheck(const std::string& in, const std::string&) {
    return {FaxdocPath(), "check", in};
}
std::vector<std::string> Tiff2Rgba(const std::string& in, const std::string& out) {
    return {"tiff2rgba", in, out};
}
std::vector<std::string> FaxdocPdf(const std::string& in, const std::string& out) {
    return {FaxdocPath(), "pdf", in, out};
}
std::vector<std::string> Tiff2Pdf(const std::string& in, const std::string& out) {
    return {"tiff2pdf", "-n", "-o", out, in};
}
std::vector<std::string> FaxdocPng(const std::string& in, const std::string& out) {
    return {FaxdocPath(), "png", in, out};
}
std::vector<std::string> ConvertScale(const std::string& in, const std::string& out) {
    return {"convert", in + "[0]", "-scale", "216x292", out};
}
std::vector<std::string> FaxdocSff(const std::string& in, const std::string& out) {
    return {FaxdocPath(), "sff", in, out};
}
std::vector<std::string> TiffcpG3(const std::string& in, const std::string& out) {
    return {"tiffcp", "-c", "g3:1d:fill", in, out};
}
std::vector<std::string> FaxdocHeadline(const std::string& in, const std::string& out) {
    return {FaxdocPath(), "headline",       in,       out,         "--name", "Erika Mustermann",
            "--id",       "+49 30 1234567", "--time", "1782900000"};
}
std::vector<std::string> TiffcpG4(const std::string& in, const std::string& out) {
    return {"tiffcp", "-c", "g4", in, out};
}
std::vector<std::string> FaxdocTiff(const std::string& in, const std::string& out) {
    return {FaxdocPath(), "tiff", in, out};
}

void Register(const char* name, Command command, const char* outName) {
    benchmark::RegisterBenchmark(name,
                                 [=](benchmark::State& s) { RunCommand(s, command, outName); })
        ->Arg(1)
        ->Arg(10)
        ->Arg(50)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinTime(1.0);
}

}  // namespace

int main(int argc, char** argv) {
    char dir[] = "/tmp/faxdoc-bench.XXXXXX";
    if (!mkdtemp(dir)) return 1;
    g_work = dir;
    for (int pages : {1, 10, 50}) {
        if (!MakeDocument(pages)) {
            std::fprintf(stderr, "faxdoc_bench: cannot make the %d-page document (gs, faxprint)\n",
                         pages);
            fs::remove_all(g_work);
            return 1;
        }
    }
    Register("validate/faxdoc_check", FaxdocCheck, "check.out");
    Register("validate/tiff2rgba", Tiff2Rgba, "rgba.tif");
    Register("pdf/faxdoc_pdf", FaxdocPdf, "out.pdf");
    Register("pdf/tiff2pdf_n", Tiff2Pdf, "t2p.pdf");
    Register("thumbnail/faxdoc_png", FaxdocPng, "thumb.png");
    Register("thumbnail/convert_scale", ConvertScale, "convert.png");
    Register("sff/faxdoc_sff", FaxdocSff, "out.sff");
    Register("sff/tiffcp_g3_1d_fill", TiffcpG3, "g3.tif");
    Register("headline/faxdoc_headline", FaxdocHeadline, "headline.tif");
    Register("headline/tiffcp_g4", TiffcpG4, "g4.tif");
    Register("tiff/faxdoc_tiff", FaxdocTiff, "rewrite.tif");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(g_work);
    return 0;
}
