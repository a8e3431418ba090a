#include "shell/CANCaptureCompletionBox.h"

#include "Log.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QUrl>

namespace CANCaptureCompletionBox {

namespace {

// Shows `box` window-modal without an event loop of its own; `answer` gets
// the button clicked, and the box goes once answered.
void openBox(QMessageBox* box, std::function<void(QAbstractButton* clicked)> answer)
{
    box->setTextFormat(Qt::PlainText);
    QObject::connect(box, &QDialog::finished, box, [box, answer = std::move(answer)] {
        box->deleteLater();
        answer(box->clickedButton());
    });
    box->open();
}

} // namespace

void completeMsgBoxWindow(const QString& filename, QWidget* parent, std::function<void(bool open)> done)
{
    auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("CAN Capture Complete"),
        QStringLiteral("CAN capture located in: ") + QFileInfo(filename).absoluteFilePath(),
        QMessageBox::NoButton, parent);
    QPushButton* open = box->addButton(QStringLiteral("Open"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    openBox(box, [open, done = std::move(done)](QAbstractButton* clicked) { done(clicked == open); });
}

void offerOtherFolder(const QString& path, const QString& reason, const QString& alternative, QWidget* parent,
    std::function<void(bool accept)> done)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("CAN Capture Not Saved"),
        QStringLiteral("The CAN capture could not be saved to %1: %2\n\nSave it in %3 instead?")
            .arg(QDir::toNativeSeparators(path), reason, QDir::toNativeSeparators(alternative)),
        QMessageBox::Save | QMessageBox::Discard, parent);
    QAbstractButton* save = box->button(QMessageBox::Save);
    openBox(box, [save, done = std::move(done)](QAbstractButton* clicked) { done(clicked == save); });
}

void chooseFolder(const QString& path, const QString& reason, QWidget* parent,
    std::function<void(const QString& folder)> done)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("CAN Capture Not Saved"),
        QStringLiteral("The CAN capture could not be saved to %1: %2\n\nChoose another folder for it, "
                       "or discard it?")
            .arg(QDir::toNativeSeparators(path), reason),
        QMessageBox::NoButton, parent);
    QPushButton* choose = box->addButton(QStringLiteral("Choose Folder..."), QMessageBox::AcceptRole);
    box->addButton(QMessageBox::Discard);
    // The dialog starts in the nearest folder that exists: a missing one
    // would leave its name typed in as the choice.
    QDir startDir = QFileInfo(path).absoluteDir();
    while (!startDir.exists() && startDir.cdUp()) { }
    const QString start = startDir.absolutePath();
    QPointer<QWidget> owner(parent);
    openBox(box, [choose, start, owner, done = std::move(done)](QAbstractButton* clicked) {
        if (clicked != choose) {
            done(QString());
            return;
        }
        auto* dialog = new QFileDialog(owner, QStringLiteral("Folder for the CAN capture"), start);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly);
        QObject::connect(dialog, &QDialog::finished, dialog, [dialog, done](int result) {
            dialog->deleteLater();
            done(result == QDialog::Accepted ? dialog->selectedFiles().value(0) : QString());
        });
        dialog->open();
    });
}

bool openCANTraceFile(const QString& filename)
{
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(filename))) {
        Log::error(QStringLiteral("When opening CAN trace file %1").arg(filename));
        return false;
    }
    return true;
}

CANDataCapture::Ui ui(QWidget* parent)
{
    // The boxes go with the window they belong to; the answer still comes.
    QPointer<QWidget> owner(parent);
    CANDataCapture::Ui u;
    u.completeMsgBoxWindow = [owner](const QString& f, std::function<void(bool)> done) {
        completeMsgBoxWindow(f, owner, std::move(done));
    };
    u.offerOtherFolder
        = [owner](const QString& p, const QString& r, const QString& a, std::function<void(bool)> done) {
              offerOtherFolder(p, r, a, owner, std::move(done));
          };
    u.chooseFolder = [owner](const QString& p, const QString& r, std::function<void(const QString&)> done) {
        chooseFolder(p, r, owner, std::move(done));
    };
    u.openFile = openCANTraceFile;
    return u;
}

} // namespace CANCaptureCompletionBox
