#pragma once

// The dashboards' view of the active faults (DM1): a caption, and a list
// that is red while any fault is active and green otherwise. A click on a
// shown fault opens the same list in a window of its own.
//
// Every box and pop-up shows the program's one fault model
// (DM1FaultModel, kept per source address and parsed once per DM1), so all
// of them show the same content; the model emits FireOverride and
// ReverseOverride. They live on the GUI thread.
//
// A box keeps one list model for its life and follows a change of the
// faults in place: unchanged rows stay, changed ones get their new text,
// and only the surplus is inserted or removed. A hidden box (the other
// page's, a closed pop-up) does nothing for a change and catches up when
// it is shown.
//
// A shown box paints a change before the change's slot returns, and only
// what it changed: a row whose new text keeps its height and fits the
// box's width repaints its own rectangle and lays nothing out again; a
// change of the number of rows, of a row's height or of the width the
// rows need lays the list out and repaints it whole. The viewport paints
// the background colour of the style sheet itself, so nothing behind the
// box paints again for a row.

#include <QColor>
#include <QLabel>
#include <QListView>
#include <QRegion>
#include <QStringList>

#include <memory>

class DM1FaultModel;
class DM1FaultPopup;
class FaultRowDelegate;
class QStandardItemModel;

// The caption "Active Faults (DM1)".
class DM1FaultLabel : public QLabel {
    Q_OBJECT

public:
    explicit DM1FaultLabel(QWidget* parent = nullptr);
};

class DM1FaultBox : public QListView {
    Q_OBJECT

public:
    static inline const QString NO_FAULTS_STYLE = QStringLiteral("background-color: rgb(0, 255, 0);");
    static inline const QString FAULTS_STYLE = QStringLiteral("background-color: rgb(255, 0, 0);");
    // The colours of the two styles.
    static inline const QColor NO_FAULTS_COLOUR = QColor(0, 255, 0);
    static inline const QColor FAULTS_COLOUR = QColor(255, 0, 0);

    // With `enable_popup` the box builds its pop-up window. Shows the
    // program's fault model, or `model`.
    explicit DM1FaultBox(bool enable_popup = true, QWidget* parent = nullptr);
    DM1FaultBox(DM1FaultModel& model, bool enable_popup, QWidget* parent = nullptr);
    ~DM1FaultBox() override;

    void enablePopup() { popup_enabled = true; }
    void disablePopup() { popup_enabled = false; }
    // The shown list holds faults.
    bool hasFaults() const { return fault_detected; }
    // The rows shown, top to bottom.
    QStringList rows() const;
    // The pop-up window; null when built without one.
    DM1FaultPopup* popup() const { return popup_.get(); }
    // Lays every row out again, their sizes asked afresh.
    void doItemsLayout() override;

public slots:
    // Shows the model's rows, or "(No Active Faults)" on green; a hidden
    // box only notes that it is behind.
    void refresh();
    // Shows the pop-up when it is enabled and faults are shown.
    void openDM1FaultWindow();

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    // A row's new text in place leaves the list's layout alone when
    // showRows found it keeps its geometry.
    void dataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
        const QVector<int>& roles = QVector<int>()) override;

private:
    // Shows the fault model's current rows; returns the viewport's region
    // they changed.
    QRegion sync();
    // Turns the shown rows into `rows` in place; returns the viewport's
    // region that changed.
    QRegion showRows(const QStringList& rows, bool faults);
    // Sets row `row`'s text; returns the row's rectangle when the list's
    // layout still holds for the new text (the row kept its height and
    // fits the viewport's width), or an empty one when it does not.
    QRect setRowText(int row, const QString& text);

    DM1FaultModel& faults;
    QStandardItemModel* model_;
    FaultRowDelegate* delegate_;
    bool stale = false; // the faults changed while the box was hidden
    bool keep_layout = false; // a text set in place leaves the layout alone
    QColor background = NO_FAULTS_COLOUR; // that of the style sheet shown
    bool fault_detected = false;
    bool popup_enabled = false;
    std::unique_ptr<DM1FaultPopup> popup_;
};

// The fault list in a top-level window of its own; it has no pop-up, and
// closing it only hides it.
class DM1FaultPopup : public DM1FaultBox {
    Q_OBJECT

public:
    explicit DM1FaultPopup(DM1FaultModel& model, QWidget* parent = nullptr);
};
