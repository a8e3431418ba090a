#pragma once

// The benchmark's command line, shared by tarvik-perfbench and the program
// side it runs once per adapter (tarvik-perfbench-program).

#include <QString>
#include <QStringList>

namespace perf {

struct Options {
    QStringList adapters; // "RP1210", "Kvaser", "Vector"
    double rate = 7600;
    double seconds = 60;
    int load = -1; // busy processes: -1 none, 0 one per core
    bool capture = false;
    double dm1Rate = 10;
    double idleSeconds = 0; // > 0: the idle mode
    bool findMax = false;
    double startRate = 2000;
    double stepFactor = 1.25;
    double maxRate = 200000;
    int threadRows = 20;
};

enum class Parsed { Run, Help, Error };

// Reads `arguments` (the program name first). With Help or Error, `text`
// holds what to print.
Parsed parseOptions(const QStringList& arguments, Options* options, QString* text);

} // namespace perf
