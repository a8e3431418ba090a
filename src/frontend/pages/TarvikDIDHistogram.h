#pragma once

// The run-time and duty-cycle report window: one tab per histogram of the
// master list, each a bar chart of the seconds spent in ten bins with the
// total time, the component's run time against its rated life, and Save,
// Read and Reset; Read All and Reset All for every tab.
//
// HistogramWindow is the view (layout, tabs, plots, texts, unit switch,
// loading bar, buttons); TarvikDIDHistogram the data side (master list,
// records, passes, reads and resets). Reads and resets run as one job at a
// time on the run-time reports' session runner, with the buttons disabled;
// each outcome reaches the window on the GUI thread as a typed report. A histogram without a complete reply
// shows no bars and a reading error, never made-up zeros; a chart keeps its last good data when a later read
// breaks off.

#include "uds/HistogramData.h"

#include <QColor>
#include <QGroupBox>
#include <QMenuBar>
#include <QObject>
#include <QString>
#include <QTabBar>
#include <QTabWidget>
#include <QWidget>

#include <qwt_plot.h>
#include <qwt_plot_barchart.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

class CANClient;
class HistogramSession;
class SessionRunner;
struct HistogramReport;
class QLabel;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTimer;
class QVBoxLayout;

// The unit choice shared by every report window.
class HistSignal : public QObject {
    Q_OBJECT
signals:
    void ChangeTempUnit(const QString& unit);
};
HistSignal& Hist_signal();

// Sets a tab's life bar.
class ProgressBarSignal : public QObject {
    Q_OBJECT
public:
    explicit ProgressBarSignal(QProgressBar* bar, QObject* parent = nullptr);
signals:
    void ProgBar_value(int value);
    void ProgBar_format(const QString& format);
    void ProgBar_barColor(const QString& style);
};

// The bars of one tab, with what its tooltip shows.
class BarGraph : public QwtPlotBarChart {
public:
    BarGraph();
    void setActualX(const QStringList& labels) { m_labels = labels; }
    void setActualY(const std::vector<double>& values) { m_values = values; }
    void setAcutalYUnit(const QString& unit) { m_unit = unit; }
    const QStringList& labels() const { return m_labels; }
    const std::vector<double>& shownValues() const { return m_values; }
    const QString& unitWord() const { return m_unit; }
    // The tooltip at plot position x: the nearest bar's shown value and unit.
    QString toolTipAt(double x) const;

private:
    QStringList m_labels;
    std::vector<double> m_values;
    QString m_unit;
};

// A tab's plot: white, with the edge labels under the bars and the bars'
// tooltip under the pointer.
class HistogramPlot : public QwtPlot {
    Q_OBJECT
public:
    explicit HistogramPlot(QWidget* parent = nullptr);
    BarGraph* bars() const { return m_bars; }
    // Draws the bars and labels; no bars for an empty `shown`.
    void show(const QString& title, const QString& xLabel, const QStringList& labels,
        const Histogram::Shown& shown);
    void clearBars();
    QString currentToolTip() const { return m_tip; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    BarGraph* m_bars;
    QStringList m_labels;
    QString m_tip;
};

// Writes the plot as an image 1000 px wide: PNG, SVG or PDF by the file's
// suffix, atomically. False with the reason when it cannot.
bool exportPlot(QwtPlot& plot, const QString& path, QString* error = nullptr);
inline constexpr int EXPORT_WIDTH = 1000;
inline constexpr int EXPORT_HEIGHT = 600;

class HistogramMenuBar : public QMenuBar {
    Q_OBJECT
public:
    explicit HistogramMenuBar(QWidget* parent = nullptr);
};

class UnitsRadioButtons : public QGroupBox {
    Q_OBJECT
public:
    explicit UnitsRadioButtons(QWidget* parent = nullptr);
    QRadioButton* si;
    QRadioButton* us;
};

// Tabs on the left with their texts written across.
class TabBar : public QTabBar {
    Q_OBJECT
public:
    using QTabBar::QTabBar;

protected:
    QSize tabSizeHint(int index) const override;
    void paintEvent(QPaintEvent* event) override;
};

class TabWidget : public QTabWidget {
    Q_OBJECT
public:
    explicit TabWidget(QWidget* parent = nullptr);
};

class HistogramWindow : public QWidget {
    Q_OBJECT
public:
    static inline const QString WINDOW_TITLE
        = QStringLiteral("Tarvik Run Time and Duty Cycle Reports (Beta)");
    static inline const QString WINDOW_NAME = QStringLiteral("Histogram");
    static inline const QColor TARVIK_BLUE { 3, 101, 177 };
    static inline const QColor TARVIK_GREEN { 125, 194, 66 };
    static inline const QColor TARVIK_RED { 249, 0, 48 };

    // One tab page.
    struct Page {
        QWidget* page = nullptr;
        QLabel* totalLabel = nullptr;
        QLabel* lifeCaption = nullptr;
        QProgressBar* lifeBar = nullptr;
        ProgressBarSignal* lifeSignal = nullptr;
        QLabel* remainingLabel = nullptr;
        HistogramPlot* plot = nullptr;
        QPushButton* save = nullptr;
        QPushButton* read = nullptr;
        QPushButton* reset = nullptr;
    };

    explicit HistogramWindow(QWidget* parent = nullptr);

    HistogramMenuBar* menuBar;
    QProgressBar* loadingBar;
    QTimer* loadingTimer;
    TabWidget* tabWidget;
    UnitsRadioButtons* units;
    QLabel* readErrorLabel;
    QLabel* writeErrorLabel;
    QPushButton* readAllBtn;
    QPushButton* resetAllBtn;
    QLabel* targetLabel; // names the controller the reports read

    const std::map<QString, Page>& pages() const { return m_pages; }
    QString currentUnit() const { return current_unit; }
    bool loading() const { return m_loading; }

public slots:
    void stopLoadingProgBar();
    void disableAllButtons();
    void enableAllButtons();
    void _removeLoadingWidgets();
    void _updateReadErrorMsg(const QString& text);
    void _updateWriteErrorMsg(const QString& text);

protected:
    // Builds a tab page for `group`.
    Page& addTabs(const QString& group);
    void removeNACKValueTab(const QString& group);
    // Shows the totals of a tab.
    void _updateYTotal(const QString& group, const Histogram::Totals& totals);

    void mouseMoveEvent(QMouseEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

    QVBoxLayout* m_layout;
    std::map<QString, Page> m_pages;
    QString current_unit = QStringLiteral("C");
    bool m_loading = true;
    QWidget* m_stretchTop = nullptr;
    QWidget* m_stretchBottom = nullptr;
};

class TarvikDIDHistogram : public HistogramWindow {
    Q_OBJECT
public:
    // `client` null: TarvikClient(). `targets` when not given: the target
    // fixed when the window opens (the login session's, else the one known
    // then; none when no controller is known). `masterList` empty: the program's master list.
    explicit TarvikDIDHistogram(CANClient* client = nullptr,
        std::optional<std::vector<quint8>> targets = std::nullopt, const QString& masterList = QString());
    ~TarvikDIDHistogram() override;

    const std::vector<Histogram::Tab>& tabs() const { return m_tabs; }
    // The last complete record of `did`.
    std::optional<QByteArray> recordOf(int did) const;
    bool busy() const { return m_busy; }
    const std::vector<quint8>& targets() const;

    // Confirmed resets (the buttons ask first).
    void resetOneBtnEvent(const QString& group);
    void resetAllThread();

public slots:
    void startQueryAndProgBar();
    void readOneBtnClicked(const QString& group);
    void resetOneBtnClicked(const QString& group);
    void resetAllBtnClicked();
    void tempUnitChanged(const QString& unit);
    void stopSendingMessages();
    void _updateGraph();
    void _updatePlot(const QString& group);

signals:
    // A job on the runner ended.
    void jobFinished();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    struct Entry {
        std::optional<QByteArray> record; // the last complete record
        bool refused = false;
    };
    using Report = std::function<void(const HistogramReport&)>;
    // Runs `job` on the runner with the buttons disabled; the job hands its
    // outcomes to `report` as it goes (runner thread).
    using Job = std::function<void(HistogramSession& session, const Report& report)>;
    void getTabsData();
    void runJob(Job job, bool redrawAll);
    // GUI thread: files and shows one outcome of a job.
    void onReport(const HistogramReport& report);
    void stopJobs();
    const Histogram::Tab* tabOf(const QString& group) const;
    QString targetText(quint8 target) const;

    CANClient& m_client;
    std::vector<Histogram::Group> did_dict;
    std::vector<int> did_tabs;
    std::vector<Histogram::Tab> m_tabs;
    std::map<int, Entry> response; // GUI thread
    std::shared_ptr<HistogramSession> m_session;
    SessionRunner& m_runner;
    std::atomic<bool> m_busy { false };
};
