// The capture's boxes open window-modal and return at once; the capture
// goes on when the user answers, and the shutdown's finishSaves waits for
// that answer.

#include "J1939Message.h"
#include "bus/CANDataCapture.h"
#include "core/GlobalVariables.h"
#include "core/ProgramPaths.h"
#include "shell/CANCaptureCompletionBox.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

QMessageBox* visibleBox(QWidget& window, const QString& title)
{
    for (QMessageBox* b : window.findChildren<QMessageBox*>())
        if (b->isVisible() && b->windowTitle() == title)
            return b;
    return nullptr;
}

QAbstractButton* buttonNamed(QMessageBox* box, const QString& text)
{
    for (QAbstractButton* b : box->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}

} // namespace

TEST(CaptureBoxes, EachBoxReturnsAtOnceAndAnswersOnTheClick)
{
    QWidget window;
    window.show();

    std::vector<bool> opened;
    CANCaptureCompletionBox::completeMsgBoxWindow(
        QStringLiteral("/tmp/CAN_trace_1.asc"), &window, [&](bool open) { opened.push_back(open); });
    QMessageBox* box = visibleBox(window, QStringLiteral("CAN Capture Complete"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    ASSERT_NE(buttonNamed(box, QStringLiteral("Open")), nullptr);
    buttonNamed(box, QStringLiteral("Open"))->click();
    EXPECT_EQ(opened, std::vector<bool> { true });

    std::vector<bool> accepted;
    CANCaptureCompletionBox::offerOtherFolder(QStringLiteral("/x/CAN_trace_1.asc"),
        QStringLiteral("disk full"), QStringLiteral("/home/me/Documents"), &window,
        [&](bool ok) { accepted.push_back(ok); });
    box = visibleBox(window, QStringLiteral("CAN Capture Not Saved"));
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->text().contains(QStringLiteral("disk full")));
    box->button(QMessageBox::Discard)->click();
    EXPECT_EQ(accepted, std::vector<bool> { false });

    std::vector<QString> folders;
    CANCaptureCompletionBox::chooseFolder(QStringLiteral("/x/CAN_trace_1.asc"), QStringLiteral("disk full"),
        &window, [&](const QString& f) { folders.push_back(f); });
    box = visibleBox(window, QStringLiteral("CAN Capture Not Saved"));
    ASSERT_NE(box, nullptr);
    buttonNamed(box, QStringLiteral("Choose Folder..."))->click();
    EXPECT_TRUE(folders.empty()) << "the folder dialog is open";
    QFileDialog* dialog = nullptr;
    for (QFileDialog* d : window.findChildren<QFileDialog*>())
        if (d->isVisible())
            dialog = d;
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    dialog->reject();
    EXPECT_EQ(folders, std::vector<QString> { QString() });
}

TEST(CaptureBoxes, AFailedSaveWaitsForTheUserAndIsSavedInDocuments)
{
    QTemporaryDir dir;
    // Documents of a home folder of the test's own.
    const QString home = dir.filePath(QStringLiteral("home"));
    qputenv("HOME", home.toLocal8Bit());
    if (!DOCUMENTS_PATH().startsWith(home))
        GTEST_SKIP() << "the Documents folder was fixed before this test";
    QWidget window;
    window.show();
    CANDataCapture capture;
    capture.setUi(CANCaptureCompletionBox::ui(&window));
    // The trace folder cannot be made: a file stands where it should be.
    const QString blocked = dir.filePath(QStringLiteral("file"));
    {
        QFile f(blocked);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    capture.setFolder(blocked + QStringLiteral("/TarvikFaultLogs"));

    capture.startCANdump();
    capture.storeData(J1939Message(0xF004, 3, 0x00, 0xFF, QByteArray(8, 0)), QStringLiteral("rx"));
    capture.stopCANdump();

    // The user answers each box as it comes, from the event loop that
    // finishSaves runs while it waits: Save in Documents, then Cancel on
    // the completion box.
    QStringList answered;
    QTimer answer;
    answer.setInterval(5);
    QObject::connect(&answer, &QTimer::timeout, [&] {
        for (QMessageBox* b : window.findChildren<QMessageBox*>()) {
            if (!b->isVisible())
                continue;
            answered << b->windowTitle();
            if (b->button(QMessageBox::Save))
                b->button(QMessageBox::Save)->click();
            else if (QAbstractButton* cancel = buttonNamed(b, QStringLiteral("Cancel")))
                cancel->click();
            return;
        }
    });
    answer.start();
    capture.finishSaves();
    answer.stop();

    EXPECT_EQ(answered,
        (QStringList { QStringLiteral("CAN Capture Not Saved"), QStringLiteral("CAN Capture Complete") }));
    ASSERT_FALSE(capture.lastFile().isEmpty()) << "saved once the user said where";
    EXPECT_TRUE(capture.lastFile().startsWith(QFileInfo(DOCUMENTS_PATH()).absoluteFilePath()))
        << capture.lastFile().toStdString();
    EXPECT_TRUE(QFile::exists(capture.lastFile()));
    GlobalVariables().can_capturing = false;
}
