/*
 * Keeps the installed document functions in atomics, so one thread may install them while another
 * reads them. Each getter returns null until a setter stores a function.
 */
#include "client/spool/document_hooks.h"

#include <atomic>

namespace kd::spool {
namespace {

std::atomic<HeadlineCopier> g_headline{nullptr};
std::atomic<PdfConverter> g_pdf{nullptr};

}  // namespace

void SetHeadlineCopier(HeadlineCopier copier) {
    g_headline = copier;
}

HeadlineCopier GetHeadlineCopier() {
    return g_headline.load();
}

void SetPdfConverter(PdfConverter converter) {
    g_pdf = converter;
}

PdfConverter GetPdfConverter() {
    return g_pdf.load();
}

}  // namespace kd::spool
