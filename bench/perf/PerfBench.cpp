// tarvik-perfbench: the program's receive path end to end, measured by
// hand (no test runs it). For each adapter it runs the program side
// (tarvik-perfbench-program: the program built as TarvikUDS builds it,
// connected through that adapter's fake driver) in a process of its own,
// which in turn runs the bus side (this executable with --bus-side: the
// five simulated controllers and a sender of numbered frames and DM1s).
// The program side is an executable of its own because the program ends
// any other running instance of its own executable when it starts. See
// --help and the README.

#include "BusSide.h"
#include "PerfOptions.h"

#include <QCoreApplication>
#include <QProcess>

#include <cstdio>
#include <cstring>

namespace {

// Runs the program side once per adapter, one after the other, passes its
// output on and gathers its RESULT lines.
int runEach(const perf::Options& o, const QStringList& arguments)
{
    QStringList results;
    int rc = 0;
    for (const QString& adapter : o.adapters) {
        QStringList args = arguments.mid(1);
        for (int i = 0; i < args.size(); ++i) {
            if (args.at(i) == QLatin1String("--adapter")) {
                args.removeAt(i);
                if (i < args.size())
                    args.removeAt(i);
                --i;
            } else if (args.at(i).startsWith(QLatin1String("--adapter="))) {
                args.removeAt(i--);
            }
        }
        args << QStringLiteral("--adapter") << adapter;
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        p.start(QCoreApplication::applicationDirPath() + QStringLiteral("/tarvik-perfbench-program"), args);
        p.waitForStarted(10000);
        QByteArray buffer;
        while (p.state() != QProcess::NotRunning || p.bytesAvailable() > 0) {
            p.waitForReadyRead(1000);
            buffer += p.readAllStandardOutput();
            int nl;
            while ((nl = buffer.indexOf('\n')) >= 0) {
                const QByteArray line = buffer.left(nl);
                buffer.remove(0, nl + 1);
                std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
                std::fputc('\n', stdout);
                std::fflush(stdout);
                if (line.startsWith("RESULT "))
                    results << QString::fromLatin1(line);
            }
        }
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            rc = 1;
    }
    std::printf("== summary\n");
    for (const QString& r : results)
        std::printf("%s\n", r.toLocal8Bit().constData());
    return rc;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--bus-side") == 0)
        return perf::runBusSide();

    QCoreApplication app(argc, argv);
    perf::Options o;
    QString text;
    switch (perf::parseOptions(app.arguments(), &o, &text)) {
    case perf::Parsed::Help:
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return 0;
    case perf::Parsed::Error:
        std::fprintf(stderr, "tarvik-perfbench: %s", text.toLocal8Bit().constData());
        return 2;
    case perf::Parsed::Run:
        break;
    }
    return runEach(o, app.arguments());
}
