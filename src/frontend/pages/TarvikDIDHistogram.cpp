#include "TarvikDIDHistogram.h"

#include "AtomicFile.h"
#include "bus/CANClient.h"
#include "core/Backend.h"
#include "core/DebugPrinting.h"
#include "core/GlobalSignals.h"
#include "shell/DisplayText.h"
#include "shell/ScreenFit.h"
#include "uds/HistogramSession.h"
#include "uds/SessionRunner.h"
#include "uds/UdsFrames.h"
#include "uds/UdsLink.h"

#include <QBuffer>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPdfWriter>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStyleOptionTab>
#include <QStylePainter>
#include <QSvgGenerator>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>

#include <qwt_column_symbol.h>
#include <qwt_plot_canvas.h>
#include <qwt_plot_renderer.h>
#include <qwt_scale_div.h>
#include <qwt_scale_draw.h>
#include <qwt_text.h>

#include <algorithm>
#include <cmath>
#include <numeric>

// One outcome of a job, handed to the window in the order it happened.
struct HistogramReport {
    enum class Kind {
        Read, // a read of `did`
        Reset, // the reset of `group`'s histogram
        Plot, // `group`'s chart shows the records filed so far
        Finished // the job ended
    };
    Kind kind = Kind::Finished;
    int did = 0;
    QString group;
    HistogramSession::ReadOutcome read;
    HistogramSession::ResetOutcome reset;
    bool redrawAll = false; // Finished: every chart shows the records
};

namespace {

const DebugPrinting debug_print(true);

// The bounded wait for a job to end when the window goes.
constexpr std::chrono::milliseconds kStopWait { 3000 };

// The bottom axis: the edge label of each bar under it.
class EdgeScaleDraw : public QwtScaleDraw {
public:
    void setLabels(const QStringList& labels)
    {
        m_labels = labels;
        invalidateCache();
    }
    QwtText label(double value) const override
    {
        const int i = int(std::lround(value));
        if (std::abs(value - i) > 1e-6 || i < 0 || i >= m_labels.size())
            return QwtText();
        return QwtText(m_labels.at(i));
    }

private:
    QStringList m_labels;
};

void emitActivity()
{
    emit GlobalSignals().GUI.UpdateLastActivityTime();
}

// Runner thread: one DID read, reported.
void readDid(HistogramSession& session, const std::function<void(const HistogramReport&)>& report, int did)
{
    HistogramReport r;
    r.kind = HistogramReport::Kind::Read;
    r.did = did;
    r.read = session.read(did);
    report(r);
}

// Runner thread: the reset of a tab's histogram, then its values read back.
void resetDIDValues(HistogramSession& session, const std::function<void(const HistogramReport&)>& report,
    const Histogram::Tab& tab)
{
    HistogramReport r;
    r.kind = HistogramReport::Kind::Reset;
    r.group = tab.group;
    r.reset = session.reset(tab.y_did);
    report(r);
    readDid(session, report, tab.y_did);
    if (tab.total_did)
        readDid(session, report, *tab.total_did);
}

void plotDue(const std::function<void(const HistogramReport&)>& report, const QString& group)
{
    HistogramReport r;
    r.kind = HistogramReport::Kind::Plot;
    r.group = group;
    report(r);
}

} // namespace

// ---------------------------------------------------------------------------

HistSignal& Hist_signal()
{
    static HistSignal* s = new HistSignal;
    return *s;
}

ProgressBarSignal::ProgressBarSignal(QProgressBar* bar, QObject* parent)
    : QObject(parent)
{
    connect(this, &ProgressBarSignal::ProgBar_value, bar, &QProgressBar::setValue);
    connect(this, &ProgressBarSignal::ProgBar_format, bar, &QProgressBar::setFormat);
    connect(this, &ProgressBarSignal::ProgBar_barColor, bar, &QWidget::setStyleSheet);
}

BarGraph::BarGraph()
{
    setLayoutPolicy(QwtPlotAbstractBarChart::ScaleSamplesToAxes);
    setLayoutHint(0.8);
    // The axis range is set to hold every bar; no margins of the chart's own.
    setItemAttribute(QwtPlotItem::Margins, false);
    setSpacing(0);
    auto* symbol = new QwtColumnSymbol(QwtColumnSymbol::Box);
    symbol->setFrameStyle(QwtColumnSymbol::Plain);
    symbol->setLineWidth(1);
    symbol->setPalette(QPalette(HistogramWindow::TARVIK_BLUE));
    setSymbol(symbol);
}

QString BarGraph::toolTipAt(double p) const
{
    if (m_values.empty())
        return QString();
    int i = int(p); // toward zero
    if (p < i - 0.4 && i > 0)
        i -= 1;
    if (p > i + 0.4 && i < int(m_labels.size()) - 1)
        i += 1;
    if (i < 0 || i >= int(m_values.size()))
        return QString();
    return Histogram::numberText(m_values[size_t(i)]) + QLatin1Char(' ') + m_unit;
}

HistogramPlot::HistogramPlot(QWidget* parent)
    : QwtPlot(parent)
{
    setCanvasBackground(Qt::white);
    setAutoFillBackground(true);
    QPalette pal = palette();
    pal.setColor(QPalette::Window, Qt::white);
    pal.setColor(QPalette::WindowText, Qt::black);
    pal.setColor(QPalette::Text, Qt::black);
    setPalette(pal);
    m_bars = new BarGraph;
    m_bars->attach(this);
    canvas()->setMouseTracking(true);
    canvas()->installEventFilter(this);
    setAxisScaleDraw(QwtPlot::xBottom, new EdgeScaleDraw);
    setMinimumSize(600, 360);
}

void HistogramPlot::clearBars()
{
    m_bars->setSamples(QVector<double>());
    m_bars->setActualX({});
    m_bars->setActualY({});
    replot();
}

void HistogramPlot::show(
    const QString& title, const QString& xLabel, const QStringList& labels, const Histogram::Shown& shown)
{
    QwtText t(title);
    QFont f = t.font();
    f.setBold(true);
    f.setPointSize(12);
    t.setFont(f);
    t.setColor(Qt::black);
    setTitle(t);
    setAxisTitle(QwtPlot::xBottom, xLabel);
    setAxisTitle(QwtPlot::yLeft, QStringLiteral("Runtime ") + shown.unitWord);

    m_bars->setSamples(QVector<double>(shown.values.begin(), shown.values.end()));
    m_bars->setActualX(labels);
    m_bars->setActualY(shown.values);
    m_bars->setAcutalYUnit(shown.unitWord);

    const int n = std::max<int>(int(labels.size()), 1);
    QList<double> ticks;
    for (int i = 0; i < labels.size(); ++i)
        ticks << i;
    static_cast<EdgeScaleDraw*>(axisScaleDraw(QwtPlot::xBottom))->setLabels(labels);
    setAxisScaleDiv(QwtPlot::xBottom, QwtScaleDiv(-0.5, n - 0.5, QList<double>(), QList<double>(), ticks));
    double low = 0, high = 0;
    for (double v : shown.values) {
        low = std::min(low, v);
        high = std::max(high, v);
    }
    if (high <= low)
        high = low + 1; // an all-zero histogram still has a scale
    setAxisScale(QwtPlot::yLeft, low, high);
    updateAxes();
    updateLayout();
    replot();
}

bool HistogramPlot::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == canvas() && event->type() == QEvent::MouseMove) {
        const auto* me = static_cast<QMouseEvent*>(event);
        const double x = invTransform(QwtPlot::xBottom, me->pos().x());
        const double y = invTransform(QwtPlot::yLeft, me->pos().y());
        const auto& values = m_bars->shownValues();
        const int i = int(std::lround(x));
        const bool overBar
            = i >= 0 && i < int(values.size()) && std::abs(x - i) <= 0.4 && y >= 0 && y <= values[size_t(i)];
        const QString tip = overBar ? m_bars->toolTipAt(x) : QString();
        if (tip != m_tip) {
            m_tip = tip;
            if (tip.isEmpty())
                QToolTip::hideText();
            else
                QToolTip::showText(me->globalPos(), tip, canvas());
        }
    }
    return QwtPlot::eventFilter(watched, event);
}

bool exportPlot(QwtPlot& plot, const QString& path, QString* error)
{
    const auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        return false;
    };
    const QString suffix = QFileInfo(path).suffix().toLower();
    QwtPlotRenderer renderer;
    renderer.setDiscardFlag(QwtPlotRenderer::DiscardBackground, false);
    QByteArray bytes;
    const QRectF area(0, 0, EXPORT_WIDTH, EXPORT_HEIGHT);
    if (suffix == QLatin1String("svg")) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QSvgGenerator svg;
        svg.setOutputDevice(&buffer);
        svg.setSize(QSize(EXPORT_WIDTH, EXPORT_HEIGHT));
        svg.setViewBox(area);
        svg.setTitle(plot.title().text());
        QPainter painter(&svg);
        renderer.render(&plot, &painter, area);
        painter.end();
    } else if (suffix == QLatin1String("pdf")) {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter pdf(&buffer);
        pdf.setResolution(96);
        pdf.setPageSize(QPageSize(QSizeF(EXPORT_WIDTH, EXPORT_HEIGHT), QPageSize::Point));
        pdf.setPageMargins(QMarginsF(0, 0, 0, 0));
        QPainter painter(&pdf);
        renderer.render(&plot, &painter, QRectF(0, 0, pdf.width(), pdf.height()));
        painter.end();
    } else if (suffix == QLatin1String("png") || suffix == QLatin1String("jpg")
        || suffix == QLatin1String("jpeg")) {
        QImage image(EXPORT_WIDTH, EXPORT_HEIGHT, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter painter(&image);
        renderer.render(&plot, &painter, area);
        painter.end();
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, suffix == QLatin1String("png") ? "PNG" : "JPG"))
            return fail(QStringLiteral("the image could not be encoded"));
    } else {
        return fail(
            QStringLiteral("unknown image type \"") + suffix + QStringLiteral("\" (use .png, .svg or .pdf)"));
    }
    QString why;
    if (!AtomicFile::write(path, bytes, &why))
        return fail(why);
    return true;
}

HistogramMenuBar::HistogramMenuBar(QWidget* parent)
    : QMenuBar(parent)
{
    QAction* tool = addAction(QStringLiteral("Tool Menu"));
    tool->setStatusTip(QStringLiteral("Back to the tool menu"));
    connect(tool, &QAction::triggered, this, [] { emit GlobalSignals().GUI.ShowLandingPage(); });
    setFixedSize(sizeHint());
}

UnitsRadioButtons::UnitsRadioButtons(QWidget* parent)
    : QGroupBox(QStringLiteral("Units"), parent)
{
    setFixedWidth(170);
    auto* layout = new QVBoxLayout(this);
    si = new QRadioButton(QStringLiteral("SI (\u00B0C)"), this);
    us = new QRadioButton(QStringLiteral("US (\u00B0F)"), this);
    si->setChecked(true);
    layout->addWidget(si);
    layout->addWidget(us);
    connect(si, &QRadioButton::toggled, this, [](bool on) {
        if (on)
            emit Hist_signal().ChangeTempUnit(QStringLiteral("C"));
        emitActivity();
    });
    connect(us, &QRadioButton::toggled, this, [](bool on) {
        if (on)
            emit Hist_signal().ChangeTempUnit(QStringLiteral("F"));
        emitActivity();
    });
}

QSize TabBar::tabSizeHint(int index) const
{
    QSize s = QTabBar::tabSizeHint(index);
    s.transpose();
    // Wide enough for the caption written across, tall enough for one line.
    const int width = fontMetrics().horizontalAdvance(QLatin1Char(' ') + tabText(index)) + 30;
    return QSize(std::max(s.width(), width), std::max(s.height(), fontMetrics().height() + 20));
}

void TabBar::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionTab option;
    for (int i = 0; i < count(); ++i) {
        initStyleOption(&option, i);
        painter.drawControl(QStyle::CE_TabBarTabShape, option);
        const QRect r = tabRect(i).adjusted(10, 0, -4, 0);
        painter.drawText(r, Qt::AlignLeft | Qt::AlignVCenter, QLatin1Char(' ') + tabText(i));
    }
}

TabWidget::TabWidget(QWidget* parent)
    : QTabWidget(parent)
{
    setTabBar(new TabBar(this));
    setTabPosition(QTabWidget::West);
    setStyleSheet(QStringLiteral(
        "QTabWidget::pane { border: 1px solid lightgray; top:-1px; background: rgb(245, 245, 245); }"
        "QTabBar::tab { background: rgb(230, 230, 230); border: 1px solid lightgray; padding: 10px; }"
        "QTabBar::tab:selected { background: gray; }"));
}

// ---------------------------------------------------------------------------

HistogramWindow::HistogramWindow(QWidget* parent)
    : QWidget(parent)
{
    setWindowTitle(WINDOW_TITLE);
    setWindowIcon(QIcon(QStringLiteral("icon.ico")));
    m_layout = new QVBoxLayout(this);
    menuBar = new HistogramMenuBar(this);
    m_layout->setMenuBar(menuBar);

    loadingBar = new QProgressBar(this);
    loadingBar->setTextVisible(true);
    loadingBar->setAlignment(Qt::AlignCenter);
    loadingBar->setValue(0);
    loadingTimer = new QTimer(this);
    loadingTimer->setInterval(20);
    connect(loadingTimer, &QTimer::timeout, this, [this] {
        if (loadingBar && loadingBar->value() < 99)
            loadingBar->setValue(loadingBar->value() + 1);
    });
    m_stretchTop = new QWidget(this);
    m_stretchTop->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    m_stretchBottom = new QWidget(this);
    m_stretchBottom->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    tabWidget = new TabWidget(this);
    tabWidget->hide();
    targetLabel = new QLabel(this);
    targetLabel->setTextFormat(Qt::PlainText);
    m_layout->addWidget(targetLabel);
    m_layout->addWidget(m_stretchTop);
    m_layout->addWidget(loadingBar);
    m_layout->addWidget(tabWidget, 1);
    m_layout->addWidget(m_stretchBottom);

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 0, 20, 0);
    units = new UnitsRadioButtons(this);
    readErrorLabel = new QLabel(this);
    writeErrorLabel = new QLabel(this);
    for (QLabel* l : { readErrorLabel, writeErrorLabel }) {
        l->setTextFormat(Qt::PlainText);
        l->setStyleSheet(QStringLiteral("color: red;"));
        l->setWordWrap(true);
    }
    readAllBtn = new QPushButton(QStringLiteral("Read All"), this);
    resetAllBtn = new QPushButton(QStringLiteral("Reset All"), this);
    for (QPushButton* b : { readAllBtn, resetAllBtn })
        b->setFixedSize(100, 50);
    bottom->addWidget(units);
    bottom->addWidget(readErrorLabel, 1);
    bottom->addWidget(writeErrorLabel, 1);
    bottom->addStretch();
    bottom->addWidget(readAllBtn);
    bottom->addWidget(resetAllBtn);
    m_layout->addLayout(bottom);

    connect(tabWidget, &QTabWidget::currentChanged, this, [] { emitActivity(); });
    connect(readAllBtn, &QPushButton::clicked, this, [] { emitActivity(); });
    connect(resetAllBtn, &QPushButton::clicked, this, [] { emitActivity(); });
    loadingTimer->start();
    setMinimumSize(1300, 800);
    ScreenFit::install(this);
}

void HistogramWindow::stopLoadingProgBar()
{
    loadingTimer->stop();
    if (loadingBar)
        loadingBar->setValue(100);
}

void HistogramWindow::_removeLoadingWidgets()
{
    if (!m_loading)
        return;
    m_loading = false;
    stopLoadingProgBar();
    for (QWidget* w : { static_cast<QWidget*>(loadingBar), m_stretchTop, m_stretchBottom }) {
        m_layout->removeWidget(w);
        w->deleteLater();
    }
    loadingBar = nullptr;
    m_stretchTop = m_stretchBottom = nullptr;
    tabWidget->show();
}

void HistogramWindow::disableAllButtons()
{
    for (QPushButton* b : { readAllBtn, resetAllBtn })
        b->setEnabled(false);
    for (auto& [name, p] : m_pages) {
        for (QPushButton* b : { p.save, p.read, p.reset })
            b->setEnabled(false);
    }
}

void HistogramWindow::enableAllButtons()
{
    for (QPushButton* b : { readAllBtn, resetAllBtn })
        b->setEnabled(true);
    for (auto& [name, p] : m_pages) {
        for (QPushButton* b : { p.save, p.read, p.reset })
            b->setEnabled(true);
    }
}

void HistogramWindow::_updateReadErrorMsg(const QString& text)
{
    readErrorLabel->setText(Histogram::readErrorText(text, tabWidget->count() == 0));
}

void HistogramWindow::_updateWriteErrorMsg(const QString& text)
{
    writeErrorLabel->setText(Histogram::writeErrorText(text));
}

HistogramWindow::Page& HistogramWindow::addTabs(const QString& group)
{
    Page p;
    p.page = new QWidget;
    auto* layout = new QVBoxLayout(p.page);
    auto* totals = new QHBoxLayout;
    p.totalLabel = new QLabel(p.page);
    p.totalLabel->setFixedHeight(30);
    p.totalLabel->setContentsMargins(0, 0, 30, 0);
    p.lifeCaption = new QLabel(QStringLiteral("Component life:"), p.page);
    p.lifeCaption->setFixedHeight(30);
    p.lifeBar = new QProgressBar(p.page);
    p.lifeBar->setTextVisible(true);
    p.lifeBar->setAlignment(Qt::AlignCenter);
    p.lifeBar->setStyleSheet(QStringLiteral("QProgressBar{color:black;}"));
    p.lifeBar->setFormat(QString());
    p.lifeSignal = new ProgressBarSignal(p.lifeBar, p.page);
    totals->addWidget(p.totalLabel);
    totals->addWidget(p.lifeCaption);
    totals->addWidget(p.lifeBar, 1);
    layout->addLayout(totals);
    p.plot = new HistogramPlot(p.page);
    layout->addWidget(p.plot, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    p.save = new QPushButton(QStringLiteral("Save"), p.page);
    p.read = new QPushButton(QStringLiteral("Read"), p.page);
    p.reset = new QPushButton(QStringLiteral("Reset"), p.page);
    for (QPushButton* b : { p.save, p.read, p.reset }) {
        b->setFixedSize(80, 40);
        buttons->addWidget(b);
        connect(b, &QPushButton::clicked, this, [] { emitActivity(); });
    }
    layout->addLayout(buttons);
    tabWidget->addTab(p.page, group);
    return m_pages[group] = p;
}

void HistogramWindow::removeNACKValueTab(const QString& group)
{
    auto it = m_pages.find(group);
    if (it == m_pages.end())
        return;
    const int index = tabWidget->indexOf(it->second.page);
    if (index >= 0)
        tabWidget->removeTab(index);
    it->second.page->deleteLater();
    m_pages.erase(it);
    if (tabWidget->count() == 0)
        _updateReadErrorMsg(Histogram::NOT_SUPPORTED_TEXT);
}

void HistogramWindow::_updateYTotal(const QString& group, const Histogram::Totals& totals)
{
    auto it = m_pages.find(group);
    if (it == m_pages.end())
        return;
    Page& p = it->second;
    p.totalLabel->setText(totals.totalText);
    if (!totals.lifeDisplay) {
        p.lifeCaption->hide();
        p.lifeBar->hide();
        return;
    }
    p.lifeCaption->show();
    p.lifeBar->show();
    if (!p.remainingLabel) {
        p.remainingLabel = new QLabel(p.page);
        p.remainingLabel->setContentsMargins(0, 0, 30, 0);
        static_cast<QVBoxLayout*>(p.page->layout())->insertWidget(1, p.remainingLabel);
    }
    p.remainingLabel->setText(totals.remaining);
    emit p.lifeSignal->ProgBar_value(totals.percentage);
    emit p.lifeSignal->ProgBar_format(totals.barFormat);
    emit p.lifeSignal->ProgBar_barColor(QStringLiteral("QProgressBar{color:black;}") + totals.barStyle);
}

void HistogramWindow::mouseMoveEvent(QMouseEvent* event)
{
    emitActivity();
    QWidget::mouseMoveEvent(event);
}

void HistogramWindow::mousePressEvent(QMouseEvent* event)
{
    emitActivity();
    QWidget::mousePressEvent(event);
}

// ---------------------------------------------------------------------------

TarvikDIDHistogram::TarvikDIDHistogram(
    CANClient* client, std::optional<std::vector<quint8>> targets, const QString& masterList)
    : HistogramWindow(nullptr)
    , m_client(client ? *client : TarvikClient())
    , m_runner(backend().histogramRunner())
{
    QString error;
    did_dict = Histogram::parseDIDParameterHistogramData(
        masterList.isEmpty() ? Histogram::masterListPath() : masterList, &error);
    if (!error.isEmpty())
        debug_print.error(error);
    // The targets are fixed when the window opens.
    m_session
        = std::make_shared<HistogramSession>(m_client, targets ? *targets : targetList(currentUdsTarget()));
    const std::vector<quint8>& fixed = m_session->targets();
    targetLabel->setText(DisplayText::plain(
        udsTargetText(fixed.size() == 1 ? std::optional<quint8>(fixed.front()) : std::nullopt)));

    connect(&Hist_signal(), &HistSignal::ChangeTempUnit, this, &TarvikDIDHistogram::tempUnitChanged);
    connect(&GlobalSignals(), &GlobalSignalsContainer::KillThreads, this,
        &TarvikDIDHistogram::stopSendingMessages);
    connect(readAllBtn, &QPushButton::clicked, this, &TarvikDIDHistogram::startQueryAndProgBar);
    connect(resetAllBtn, &QPushButton::clicked, this, &TarvikDIDHistogram::resetAllBtnClicked);

    getTabsData();
    show();
    if (const QScreen* screen = this->screen()) {
        QRect frame = frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
    Log::info(QStringLiteral("---------------- DID Histogram ----------------"));
}

TarvikDIDHistogram::~TarvikDIDHistogram()
{
    stopJobs();
}

void TarvikDIDHistogram::stopJobs()
{
    // The job under way ends at once and its outcomes are not shown.
    m_session->stop();
    if (!m_runner.cancel(this, kStopWait))
        debug_print.error(QStringLiteral("Unclosed thread: ") + m_runner.name()
            + QStringLiteral(". Alive: True. Daemon: False"));
}

const std::vector<quint8>& TarvikDIDHistogram::targets() const
{
    return m_session->targets();
}

std::optional<QByteArray> TarvikDIDHistogram::recordOf(int did) const
{
    auto it = response.find(did);
    return it == response.end() ? std::nullopt : it->second.record;
}

const Histogram::Tab* TarvikDIDHistogram::tabOf(const QString& group) const
{
    for (const Histogram::Tab& t : m_tabs) {
        if (t.group == group)
            return &t;
    }
    return nullptr;
}

void TarvikDIDHistogram::getTabsData()
{
    did_tabs = Histogram::readingOrder(did_dict);
    for (int did : did_tabs)
        response[did] = Entry {};
    m_tabs = Histogram::tabsOf(did_dict);
    for (const Histogram::Tab& t : m_tabs) {
        Page& p = addTabs(t.group);
        const QString group = t.group;
        connect(p.read, &QPushButton::clicked, this, [this, group] { readOneBtnClicked(group); });
        connect(p.reset, &QPushButton::clicked, this, [this, group] { resetOneBtnClicked(group); });
        HistogramPlot* plot = p.plot;
        connect(p.save, &QPushButton::clicked, this, [this, plot, group] {
            auto* dialog = new QFileDialog(this, QStringLiteral("Save Histogram Image"),
                group + QStringLiteral(".png"),
                QStringLiteral("PNG image (*.png);;SVG image (*.svg);;PDF document (*.pdf)"));
            dialog->setAcceptMode(QFileDialog::AcceptSave);
            dialog->setAttribute(Qt::WA_DeleteOnClose);
            connect(dialog, &QFileDialog::fileSelected, this, [this, plot](const QString& path) {
                QString why;
                if (!exportPlot(*plot, path, &why)) {
                    debug_print.error(QStringLiteral("When saving the histogram image: ") + why);
                    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Save failed"),
                        QStringLiteral("The image ") + path + QStringLiteral(" could not be saved: ") + why,
                        QMessageBox::Ok, this);
                    box->setTextFormat(Qt::PlainText);
                    box->setAttribute(Qt::WA_DeleteOnClose);
                    box->open();
                }
            });
            dialog->open();
        });
    }
    if (m_tabs.empty())
        _updateReadErrorMsg(Histogram::NOT_SUPPORTED_TEXT);
    startQueryAndProgBar();
}

QString TarvikDIDHistogram::targetText(quint8 target) const
{
    return QStringLiteral("0x") + QString::number(target, 16).toUpper().rightJustified(2, QLatin1Char('0'));
}

void TarvikDIDHistogram::runJob(Job job, bool redrawAll)
{
    if (m_busy.load())
        return;
    m_busy.store(true);
    disableAllButtons();
    _updateReadErrorMsg(QString());
    const std::shared_ptr<HistogramSession> session = m_session;
    SessionRunner& runner = m_runner;
    const QPointer<QObject> window(this);
    const Report report = [&runner, window, this](const HistogramReport& r) {
        runner.deliver<HistogramReport>(window, r, [this](const HistogramReport& shown) { onReport(shown); });
    };
    m_runner.post(
        this,
        [session, job = std::move(job), report, redrawAll] {
            try {
                job(*session, report);
            } catch (const std::exception& e) {
                debug_print.error(QStringLiteral("In requestData: ") + QString::fromLocal8Bit(e.what()));
            }
            HistogramReport end;
            end.kind = HistogramReport::Kind::Finished;
            end.redrawAll = redrawAll;
            report(end);
        },
        [session] { session->stop(); });
}

void TarvikDIDHistogram::startQueryAndProgBar()
{
    const AdapterResult connection = m_client.connectionResult();
    if (!connection.ok()) {
        const QString adapter = m_client.resultText(connection);
        debug_print.debug(QStringLiteral("failed to connect to adapter ") + adapter);
        _updateReadErrorMsg(adapter);
        return;
    }
    _updateWriteErrorMsg(QString());
    if (m_session->targets().empty()) {
        // Nothing can be read: no controller has answered on the bus yet.
        _updateReadErrorMsg(
            QStringLiteral("No controller has answered yet; connect to the vehicle and open the "
                           "reports again"));
        return;
    }
    m_session->start();
    const std::vector<int> order = did_tabs;
    runJob(
        [order](HistogramSession& session, const Report& report) {
            for (int did : order) {
                if (!session.sending())
                    return;
                readDid(session, report, did);
            }
        },
        true);
}

void TarvikDIDHistogram::onReport(const HistogramReport& r)
{
    using K = HistogramSession::ReadOutcome::Kind;
    using R = HistogramSession::ResetOutcome::Kind;
    // A job's errors stay shown until the next job starts.
    switch (r.kind) {
    case HistogramReport::Kind::Read: {
        const HistogramSession::ReadOutcome& out = r.read;
        const int did = r.did;
        QString text;
        Entry& e = response[did];
        switch (out.kind) {
        case K::Complete:
            e.record = out.record;
            e.refused = false;
            break;
        case K::Refused:
            e.refused = true;
            text = responseCodeText(out.nrc);
            break;
        case K::Partial:
            text = QStringLiteral("incomplete reply from ") + targetText(out.target) + QStringLiteral(" (")
                + QString::number(out.received) + QStringLiteral(" bytes of data identifier ")
                + QString::number(did) + QStringLiteral("); the last complete values stay");
            break;
        case K::NoReply:
            text = QStringLiteral("no reply from ") + targetText(out.target)
                + QStringLiteral(" for data identifier ") + QString::number(did);
            break;
        case K::NotSent:
            text = out.sendError;
            break;
        case K::NoTarget:
        case K::Stopped:
            break;
        }
        if (!text.isEmpty())
            _updateReadErrorMsg(text);
        break;
    }
    case HistogramReport::Kind::Reset: {
        const HistogramSession::ResetOutcome& out = r.reset;
        QString text;
        if (out.kind == R::Refused)
            text = responseCodeText(out.nrc);
        else if (out.kind == R::NoReply)
            text = QStringLiteral("no reply to the reset of ") + r.group;
        else if (out.kind == R::NotSent)
            text = out.sendError;
        if (out.kind != R::Stopped)
            _updateWriteErrorMsg(text);
        break;
    }
    case HistogramReport::Kind::Plot:
        _updatePlot(r.group);
        break;
    case HistogramReport::Kind::Finished:
        m_busy.store(false);
        if (r.redrawAll && m_session->sending()) {
            _removeLoadingWidgets();
            _updateGraph();
        }
        // A pass stopped by KillThreads leaves the window as it is.
        if (m_session->sending())
            enableAllButtons();
        emit jobFinished();
        break;
    }
}

void TarvikDIDHistogram::readOneBtnClicked(const QString& group)
{
    const Histogram::Tab* t = tabOf(group);
    if (!t)
        return;
    _updateWriteErrorMsg(QString());
    m_session->start();
    std::vector<int> dids { t->x_did, t->y_did };
    if (t->total_did)
        dids.push_back(*t->total_did);
    if (t->life_did)
        dids.push_back(*t->life_did);
    runJob(
        [dids, group](HistogramSession& session, const Report& report) {
            for (int did : dids)
                readDid(session, report, did);
            plotDue(report, group);
        },
        false);
}

void TarvikDIDHistogram::resetOneBtnClicked(const QString& group)
{
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Do you want to Reset?"),
        QStringLiteral("Reset will reset current tab values to default.\nAre you sure?"),
        QMessageBox::Yes | QMessageBox::No, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box, group](int) {
        if (box->clickedButton() == box->button(QMessageBox::Yes))
            resetOneBtnEvent(group);
    });
    box->open();
}

void TarvikDIDHistogram::resetOneBtnEvent(const QString& group)
{
    const Histogram::Tab* t = tabOf(group);
    if (!t)
        return;
    const Histogram::Tab tab = *t;
    m_session->start();
    runJob(
        [tab](HistogramSession& session, const Report& report) {
            resetDIDValues(session, report, tab);
            plotDue(report, tab.group);
        },
        false);
    Log::info(QStringLiteral("In DIDHistogram, user comfirmed `Reset` had been clicked to reset tab ") + group
        + QStringLiteral("."));
}

void TarvikDIDHistogram::resetAllBtnClicked()
{
    auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Do you want to Reset All?"),
        QStringLiteral("Reset All will reset all tabs values to default.\nAre you sure?"),
        QMessageBox::Yes | QMessageBox::No, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this, box](int) {
        if (box->clickedButton() == box->button(QMessageBox::Yes)) {
            resetAllThread();
            Log::info(QStringLiteral("In DIDHistogram, user comfirmed `Reset All` to reset all tabs."));
        }
    });
    box->open();
}

void TarvikDIDHistogram::resetAllThread()
{
    const AdapterResult connection = m_client.connectionResult();
    if (!connection.ok()) {
        _updateWriteErrorMsg(m_client.resultText(connection));
        return;
    }
    m_session->start();
    std::vector<Histogram::Tab> snapshot;
    for (const Histogram::Tab& t : m_tabs) {
        if (m_pages.count(t.group))
            snapshot.push_back(t);
    }
    runJob(
        [snapshot](HistogramSession& session, const Report& report) {
            for (const Histogram::Tab& t : snapshot) {
                if (!session.sending())
                    return;
                resetDIDValues(session, report, t);
            }
        },
        true);
}

void TarvikDIDHistogram::stopSendingMessages()
{
    m_session->stop();
}

void TarvikDIDHistogram::tempUnitChanged(const QString& unit)
{
    if (unit == current_unit)
        return;
    for (Histogram::Tab& t : m_tabs) {
        if (!t.group.contains(QLatin1String("Temperature")))
            continue;
        t.x_label = Histogram::DEGREE_SYMBOL + unit;
        if (m_pages.count(t.group))
            _updatePlot(t.group);
    }
    current_unit = unit;
}

void TarvikDIDHistogram::_updateGraph()
{
    std::vector<QString> groups;
    for (const Histogram::Tab& t : m_tabs)
        groups.push_back(t.group);
    for (const QString& g : groups)
        _updatePlot(g);
}

void TarvikDIDHistogram::_updatePlot(const QString& group)
{
    const Histogram::Tab* t = tabOf(group);
    auto pageIt = m_pages.find(group);
    if (!t || pageIt == m_pages.end())
        return;
    Entry x = response[t->x_did];
    Entry y = response[t->y_did];
    Entry total, life;
    if (t->total_did)
        total = response[*t->total_did];
    if (t->life_did)
        life = response[*t->life_did];
    if (x.refused || y.refused) {
        removeNACKValueTab(group);
        return;
    }
    HistogramPlot* plot = pageIt->second.plot;
    if (!x.record || !y.record) {
        // Nothing complete came: no bars rather than zeros.
        plot->clearBars();
        plot->setTitle(group);
        pageIt->second.totalLabel->setText(QStringLiteral("Total Time: not read"));
        pageIt->second.lifeCaption->hide();
        pageIt->second.lifeBar->hide();
        return;
    }
    try {
        const Histogram::Decoded d
            = Histogram::decode(*x.record, *y.record, t->x_factor, t->x_offset, t->y_factor, t->y_offset);
        const QStringList labels = Histogram::edgeLabels(d.edges, t->x_label);
        const Histogram::Shown shown = Histogram::autoTimeConversion(d.values);
        plot->show(group, t->x_label, labels, shown);
        const double sum = std::accumulate(d.values.begin(), d.values.end(), 0.0);
        std::optional<quint64> runTime, lifeTime;
        if (t->total_did && total.record && !total.refused)
            runTime = Histogram::secondsOf(*total.record);
        if (t->life_did && life.record && !life.refused)
            lifeTime = Histogram::secondsOf(*life.record);
        // A total or life DID that gave nothing readable shows "NA".
        _updateYTotal(group, Histogram::totalsOf(sum, runTime, lifeTime));
    } catch (const std::exception& e) {
        debug_print.error(QStringLiteral("When _updatePlot: ") + QString::fromLocal8Bit(e.what()));
    }
}

void TarvikDIDHistogram::closeEvent(QCloseEvent* event)
{
    loadingTimer->stop();
    emit GlobalSignals().GUI.DisableDIDMenuAction(QStringLiteral("all"));
    stopJobs();
    event->accept();
    emit GlobalSignals().GUI.CloseOneWindow(WINDOW_NAME);
    deleteLater();
}
