#pragma once

// The Security Access login window: the level (1 to 9), the 16-character
// key and, from the menus, the auto-logout choice. Go starts the login
// sequence (SecurityAccessLogin.h) and the window shows its outcome.
//
// Two uses:
// - from the Security Access menus (`dsc_session` 3, no open signal): the
//   auto-logout box is shown and saved at Go; a success starts the
//   inactivity watchdog. A new menu window replaces the one before.
// - from controller flashing (`dsc_session` 2 and the flashing window's own
//   open signal): Go pauses the connection loop; a success calls the open
//   signal; any other end disconnects the adapter and starts the connection
//   loop again; closing reports "Security Access Done" or "Security Access
//   Close".
//
// The window object outlives its closing and keeps answering the login's
// outcome signals until it is replaced or released. The typed key is
// cleared from the field when the login ends, on success and when the
// window closes; it is never logged.

#include <QLineEdit>
#include <QPointer>
#include <QWidget>

#include <functional>

class QAction;
class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

// The key field: characters hidden until the eye action shows them.
class PasswordInput : public QLineEdit {
    Q_OBJECT

public:
    explicit PasswordInput(QWidget* parent = nullptr);
    bool isShown() const { return echoMode() == QLineEdit::Normal; }
    QAction* eyeAction() const { return eye; }
    void togglePassword();

private:
    QAction* eye;
};

class TarvikUserAuthentication : public QWidget {
    Q_OBJECT

public:
    using OpenSignal = std::function<void()>;

    explicit TarvikUserAuthentication(int dsc_session = 3, OpenSignal signal = {}, QWidget* parent = nullptr);
    ~TarvikUserAuthentication() override;

    // The window the menus opened last, if it still exists.
    static TarvikUserAuthentication* menuWindow();

    // For tests and the menus.
    QLabel* statusLabel() const { return status; }
    QComboBox* levelBox() const { return level_box; }
    PasswordInput* keyField() const { return PasswordInput_; }
    QCheckBox* autoLogoutBox() const { return auto_logout; }
    QPushButton* goButton() const { return go; }
    // Names the controller the login talks to.
    QLabel* targetLabel() const { return m_targetLabel; }
    QString level() const { return m_level; }
    int session() const { return m_session; }

    void level_changed(const QString& text);
    void editingKey(const QString& text);
    void buttonClicked();
    void closeAuthWindow();
    void SAFailed(const QString& text);
    void adapterConnectionFailed(const QString& text);

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void setStatus(const QString& text, const char* colour);
    // The end of a flashing-mode login that did not succeed.
    void resumeConnection();

    const int m_session;
    OpenSignal m_signal;
    QString m_level = QStringLiteral("1");

    QLabel* status;
    QComboBox* level_box;
    PasswordInput* PasswordInput_;
    QCheckBox* auto_logout = nullptr;
    QPushButton* go;
    QLabel* m_targetLabel;
    void showTarget();
};
