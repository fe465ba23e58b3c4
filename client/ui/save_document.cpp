/*
 * Runs a save dialog for a spooled job's document and writes the file through SaveFaxDocumentAs,
 * with TIFFToPDF as the converter. The dialog starts in the documents folder with a PDF name
 * proposed, and choosing a filter switches the default suffix. Only names ending in .pdf or .tif,
 * without case, are accepted; every failure shows the same error box and returns 0.
 */
#include "client/ui/save_document.h"

#include <QFileDialog>
#include <QStandardPaths>

#include "client/faxdoc/pdf_writer.h"
#include "client/spool/job_actions.h"
#include "common/cpp/log.h"
#include "common/cpp/textutil.h"
#include "toolkit/message_box.h"

namespace kd::ui {
namespace {

const char kPdfFilter[] = "Portable Document Format (*.pdf)";
const char kTifFilter[] = "Tagged Image File Format (*.tif)";
const char kNotSaved[] = "Das Faxdokument konnte nicht gespeichert werden.";

}  // namespace

int SaveFaxDocument(QWidget* owner, kd::spool::JobList& list, const kd::spool::SpoolJob& job) {
    QFileDialog dialog(owner, QString::fromUtf8(kSaveDocumentTitle));
    dialog.setObjectName(QStringLiteral("saveFaxDocument"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({QString::fromLatin1(kPdfFilter), QString::fromLatin1(kTifFilter)});
    dialog.setDefaultSuffix(QStringLiteral("pdf"));
    dialog.setDirectory(QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation));
    dialog.selectFile(QString::fromStdString(kd::spool::ProposedSaveName(job) + ".pdf"));
    // The TIFF filter chosen with a name without extension means a TIFF.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog, [&dialog](const QString& f) {
        dialog.setDefaultSuffix(f == QString::fromLatin1(kTifFilter) ? QStringLiteral("tif")
                                                                     : QStringLiteral("pdf"));
    });
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return 0;
    const std::string path = dialog.selectedFiles().first().toStdString();
    // The default suffix applies only to names without one, so a typed "scan.png" passes the
    // dialog and is refused here, with only the log naming the path.
    if (!EndsWithNoCase(path, ".pdf") && !EndsWithNoCase(path, ".tif")) {
        LogPrintf("save fax document: %s is neither PDF nor TIFF", path.c_str());
        ShowMessageBox(owner, kNotSaved, "ZORV-Client Fehler", BoxOk | BoxIconError);
        return 0;
    }
    // The windows carry the PDF writer of the fax documents library.
    if (!kd::spool::SaveFaxDocumentAs(list, job, path, TIFFToPDF)) {
        ShowMessageBox(owner, kNotSaved, "ZORV-Client Fehler", BoxOk | BoxIconError);
        return 0;
    }
    LogPrintf("fax document %s saved as %s", job.file.c_str(), path.c_str());
    return 1;
}

}  // namespace kd::ui
