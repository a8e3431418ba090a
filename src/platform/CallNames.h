#pragma once

// The names of a driver library's calls as texts, made once: a vendor
// layer names the call in each status it returns without building a text
// on every call.

#include <QString>

#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

class CallNames {
public:
    CallNames(std::initializer_list<const char*> names)
    {
        m_known.reserve(names.size());
        for (const char* n : names)
            m_known.emplace_back(n, QString::fromLatin1(n));
    }

    // The text of `call`; a name not listed is made on this thread.
    const QString& text(const char* call) const
    {
        for (const auto& [name, text] : m_known) {
            if (std::strcmp(name, call) == 0)
                return text;
        }
        thread_local QString other;
        other = QString::fromLatin1(call);
        return other;
    }

private:
    std::vector<std::pair<const char*, QString>> m_known;
};
