#include "PerfOptions.h"

#include <QCommandLineOption>
#include <QCommandLineParser>

#include <initializer_list>

namespace perf {

Parsed parseOptions(const QStringList& arguments, Options* options, QString* text)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Measures the program's receive path end to end: the "
                                                    "program (its back end, connection loop, capture,\n"
                                                    "fault model and main window, offscreen) connected "
                                                    "through a fake adapter driver to the five simulated\n"
                                                    "controllers and a sender of numbered frames and DM1s on "
                                                    "a private virtual bus, in a process of its own.\n"
                                                    "Prints frames sent, received and lost, the program's "
                                                    "CPU per thread and the DM1-to-screen latency."));
    parser.addHelpOption();
    const QCommandLineOption adapterOpt(QStringLiteral("adapter"),
        QStringLiteral(
            "rp1210, kvaser, vector or all (one run each, in processes of their own). Default all."),
        QStringLiteral("name"), QStringLiteral("all"));
    const QCommandLineOption rateOpt(QStringLiteral("rate"),
        QStringLiteral("Numbered frames per second (default 7600, a saturated 1 Mbit/s bus)."),
        QStringLiteral("fps"), QStringLiteral("7600"));
    const QCommandLineOption secondsOpt(QStringLiteral("seconds"),
        QStringLiteral("How long the sender sends, per run or per step (default 60)."), QStringLiteral("s"),
        QStringLiteral("60"));
    const QCommandLineOption loadOpt(QStringLiteral("load"),
        QStringLiteral("Loads the host with N busy processes during the traffic (0 or all: one per core)."),
        QStringLiteral("N"));
    const QCommandLineOption captureOpt(QStringLiteral("capture"),
        QStringLiteral("Runs a CAN capture during the traffic and counts its trace."));
    const QCommandLineOption dm1Opt(QStringLiteral("dm1-rate"),
        QStringLiteral("Measured DM1s per second among the traffic (default 10)."), QStringLiteral("n"),
        QStringLiteral("10"));
    const QCommandLineOption idleOpt(QStringLiteral("idle"),
        QStringLiteral(
            "Measures idle CPU instead: not connected, then connected to the five controllers, for "
            "SECONDS each."),
        QStringLiteral("SECONDS"));
    const QCommandLineOption findMaxOpt(QStringLiteral("find-max"),
        QStringLiteral(
            "Steps the rate up from --start-rate by --step until a frame is lost; prints the highest "
            "rate without loss. Each step lasts --seconds."));
    const QCommandLineOption startRateOpt(QStringLiteral("start-rate"),
        QStringLiteral("First rate of --find-max (default 2000)."), QStringLiteral("fps"),
        QStringLiteral("2000"));
    const QCommandLineOption stepOpt(QStringLiteral("step"),
        QStringLiteral("Factor between the rates of --find-max (default 1.25)."), QStringLiteral("factor"),
        QStringLiteral("1.25"));
    const QCommandLineOption maxRateOpt(QStringLiteral("max-rate"),
        QStringLiteral("Highest rate --find-max tries (default 200000)."), QStringLiteral("fps"),
        QStringLiteral("200000"));
    const QCommandLineOption threadsOpt(QStringLiteral("threads"),
        QStringLiteral("Threads listed per CPU report, busiest first (default 20)."), QStringLiteral("n"),
        QStringLiteral("20"));
    for (const auto* opt : { &adapterOpt, &rateOpt, &secondsOpt, &loadOpt, &captureOpt, &dm1Opt, &idleOpt,
             &findMaxOpt, &startRateOpt, &stepOpt, &maxRateOpt, &threadsOpt })
        parser.addOption(*opt);

    if (!parser.parse(arguments)) {
        *text = parser.errorText() + QStringLiteral("\n\n") + parser.helpText();
        return Parsed::Error;
    }
    if (parser.isSet(QStringLiteral("help"))) {
        *text = parser.helpText();
        return Parsed::Help;
    }

    Options& o = *options;
    o = Options();
    const QString a = parser.value(adapterOpt).toLower();
    if (a == QLatin1String("all"))
        o.adapters
            = QStringList { QStringLiteral("RP1210"), QStringLiteral("Kvaser"), QStringLiteral("Vector") };
    else if (a == QLatin1String("rp1210"))
        o.adapters = QStringList { QStringLiteral("RP1210") };
    else if (a == QLatin1String("kvaser"))
        o.adapters = QStringList { QStringLiteral("Kvaser") };
    else if (a == QLatin1String("vector"))
        o.adapters = QStringList { QStringLiteral("Vector") };
    bool ok = !o.adapters.isEmpty();
    auto number = [&](const QCommandLineOption& opt, double& into, double min) {
        bool good = false;
        const double v = parser.value(opt).toDouble(&good);
        if (!good || v < min)
            ok = false;
        else
            into = v;
    };
    number(rateOpt, o.rate, 0);
    number(secondsOpt, o.seconds, 0.1);
    number(dm1Opt, o.dm1Rate, 0);
    number(startRateOpt, o.startRate, 1);
    number(stepOpt, o.stepFactor, 1.01);
    number(maxRateOpt, o.maxRate, 1);
    double rows = 20;
    number(threadsOpt, rows, 1);
    o.threadRows = int(rows);
    if (parser.isSet(idleOpt))
        number(idleOpt, o.idleSeconds, 0.1);
    if (parser.isSet(loadOpt)) {
        const QString v = parser.value(loadOpt);
        bool good = false;
        o.load = v == QLatin1String("all") ? 0 : v.toInt(&good);
        if (v != QLatin1String("all") && (!good || o.load < 0))
            ok = false;
    }
    o.capture = parser.isSet(captureOpt);
    o.findMax = parser.isSet(findMaxOpt);
    if (!ok || (o.findMax && o.idleSeconds > 0)) {
        *text = QStringLiteral("invalid options\n\n") + parser.helpText();
        return Parsed::Error;
    }
    return Parsed::Run;
}

} // namespace perf
