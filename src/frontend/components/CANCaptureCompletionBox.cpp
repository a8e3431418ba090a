#include "CANCaptureCompletionBox.h"

#include "Log.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

namespace CANCaptureCompletionBox {

bool completeMsgBoxWindow(const QString& filename, QWidget* parent)
{
    QMessageBox box(QMessageBox::Information, QStringLiteral("CAN Capture Complete"),
        QStringLiteral("CAN capture located in: ") + QFileInfo(filename).absoluteFilePath(),
        QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* open = box.addButton(QStringLiteral("Open"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box.exec();
    return box.clickedButton() == open;
}

bool offerOtherFolder(const QString& path, const QString& reason, const QString& alternative, QWidget* parent)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("CAN Capture Not Saved"),
        QStringLiteral("The CAN capture could not be saved to %1: %2\n\nSave it in %3 instead?")
            .arg(QDir::toNativeSeparators(path), reason, QDir::toNativeSeparators(alternative)),
        QMessageBox::Save | QMessageBox::Discard, parent);
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Save;
}

QString chooseFolder(const QString& path, const QString& reason, QWidget* parent)
{
    QMessageBox box(QMessageBox::Warning, QStringLiteral("CAN Capture Not Saved"),
        QStringLiteral("The CAN capture could not be saved to %1: %2\n\nChoose another folder for it, "
                       "or discard it?")
            .arg(QDir::toNativeSeparators(path), reason),
        QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    QPushButton* choose = box.addButton(QStringLiteral("Choose Folder..."), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Discard);
    box.exec();
    if (box.clickedButton() != choose)
        return QString();
    return QFileDialog::getExistingDirectory(
        parent, QStringLiteral("Folder for the CAN capture"), QFileInfo(path).absolutePath());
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
    CANDataCapture::Ui u;
    u.completeMsgBoxWindow = [parent](const QString& f) { return completeMsgBoxWindow(f, parent); };
    u.offerOtherFolder = [parent](const QString& p, const QString& r, const QString& a) {
        return offerOtherFolder(p, r, a, parent);
    };
    u.chooseFolder = [parent](const QString& p, const QString& r) { return chooseFolder(p, r, parent); };
    u.openFile = openCANTraceFile;
    return u;
}

} // namespace CANCaptureCompletionBox
