// The fax administration window "ZORV-Client Faxverwaltung": every job of the spool folder with
// its state, the first page and the details of the selected job, and the toolbar that shows,
// saves, mails, resends, cancels and deletes jobs. It is the main window of a process of its
// own with its own spool watch; every action is a change of job files, which the tray
// process's scheduler then carries out. Everything here runs on the GUI thread.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/spool/job_list.h"
#include "client/ui/fax_admin_rows.h"

class QAction;
class QStatusBar;
class QToolBar;
class QTreeWidget;

namespace kd::ui {

constexpr const char kFaxAdminTitle[] = "ZORV-Client Faxverwaltung";
// The binary setting that keeps the window's place.
constexpr const char kFaxAdminPlacement[] = "WindowDataAdmin";
// The client area at the first opening: wide enough for the date, a number, a name, a document
// title and the longest German state text side by side.
constexpr int kFaxAdminWidth = 980;
constexpr int kFaxAdminHeight = 600;
// The page picture: its area, and the frame around it.
constexpr int kThumbWidth = 216;
constexpr int kThumbHeight = 292;

// What the window needs from the program around it.
struct FaxAdminEnvironment {
    // The process's job list, kept by its spool watch; it outlives the window.
    kd::spool::JobList* list = nullptr;
    // The destination dialog for a job to be sent again: true when the user sends (NMBR, NAME,
    // MAIL and SEND then hold the answer). Without it "Wiederholen" is not offered.
    std::function<bool(QWidget* owner, kd::spool::SpoolJob& job)> askDestination;
    // Hands the job's document to the mail program, to `address` (may be empty) and `name`.
    // Without it "E-Mail" is not offered.
    std::function<void(QWidget* owner, const kd::spool::SpoolJob& job, const std::string& address,
                       const std::string& name)>
        mailDocument;
    // Asks the running client to open its settings window; false when no client answered.
    std::function<bool()> openSettings;
    // Starts the desktop's viewer for a file; false when it could not be started.
    std::function<bool(const std::string& path)> openFile;
};

class FaxAdminWindow : public QWidget {
    Q_OBJECT
  public:
    explicit FaxAdminWindow(FaxAdminEnvironment env, QWidget* parent = nullptr);
    ~FaxAdminWindow() override;

    // Reads the job list again into the rows, keeping the selection; the counts into the status
    // bar, then the toolbar, the details and the page picture of the current job.
    void Refresh();
    // Brings the window to the front (a second start asked for it).
    void BringToFront();

    // Runs a toolbar command as its button does (only when it is enabled).
    void RunCommand(int command);
    bool CommandEnabled(int command) const;
    QAction* commandAction(int command) const;

    // For the tests and the screenshots.
    QTreeWidget* jobList() const { return jobs_; }
    QTreeWidget* detailList() const { return details_; }
    QToolBar* toolbar() const { return toolbar_; }
    QString statusText() const;
    // The job file of the current job; empty when there is none.
    const std::string& currentJobFile() const { return currentFile_; }
    // The page picture shown, null when the area is white.
    const QImage& thumbnail() const { return thumbImage_; }
    // The jobs of the rows, in the order shown.
    const std::vector<kd::spool::SpoolJob>& rows() const { return rows_; }

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void BuildToolbar();
    void BuildLists();
    void PlaceChildren();
    void FitColumns();
    void OnSelectionChanged();
    void UpdateToolbar();
    void ShowCurrentJob();
    void LoadThumbnail(const kd::spool::SpoolJob* job);
    std::vector<kd::spool::SpoolJob> SelectedJobs() const;
    std::vector<std::string> SelectedJobFiles() const;
    // A fresh copy of the job of that file from the list; false when it is gone.
    bool FindJob(const std::string& jobFile, kd::spool::SpoolJob& out) const;

    void ShowDocument();
    void SaveDocument();
    void MailDocument();
    void ResendJob();
    // Cancels (cancel true) the open ones or deletes the closed ones of the selected jobs, with
    // the scans held so the list stands still meanwhile.
    void ActOnSelection(bool cancel);
    void OpenSettings();

    FaxAdminEnvironment env_;
    QToolBar* toolbar_ = nullptr;
    std::map<int, QAction*> actions_;
    QTreeWidget* jobs_ = nullptr;
    QTreeWidget* details_ = nullptr;
    QStatusBar* status_ = nullptr;
    std::vector<kd::spool::SpoolJob> rows_;
    std::string currentFile_;
    QImage thumbImage_;
    // Pictures made so far, by image path, with the image's version so a replaced file is drawn
    // anew.
    struct CachedPicture {
        int64_t mtimeNs = 0;
        int64_t size = 0;
        qreal ratio = 1;
        QImage image;
    };
    std::map<std::string, CachedPicture> pictures_;
    QTimer placementTimer_;
    bool refreshing_ = false;
};

}  // namespace kd::ui
