// The loader of the BTMS schematic drawing: a refused drawing leaves an
// empty document with a reason and is never written back; an accepted one
// keeps within the element and depth bounds, declares no entities, holds
// the schematic's elements, and serialises to ASCII that loads again to the
// same serialisation; a readout text and a colour set on it read back
// exactly after that round trip.
//
// The first input byte chooses the form: bit 0 clear, the rest is the whole
// file; bit 0 set, the rest goes inside an SVG root that already holds the
// schematic's elements (so that inputs get past the contract check). The
// last input bytes (up to 24, after a 0x00) are the readout text.

#include "FuzzCheck.h"
#include "FuzzQuietLog.h"
#include "btms/BTMSSchematicDocument.h"

#include <cstring>

namespace {

QByteArray contractElements()
{
    QByteArray out;
    for (const QString& id : BTMSSchematicDocument::contractIds())
        out += "<text id=\"" + id.toLatin1() + "\">0</text>";
    out += "<g inkscape:label=\"#" + BTMSSchematicDocument::contractLabel().toLatin1() + "\"/>";
    return out;
}

QByteArray wrapped(const QByteArray& inner)
{
    static const QByteArray head = QByteArray("<svg xmlns=\"") + BTMSSchematicDocument::SVG_NS
        + "\" xmlns:inkscape=\"" + BTMSSchematicDocument::INKSCAPE_NS + "\">";
    static const QByteArray tail = contractElements() + "</svg>";
    return head + inner + tail;
}

// A text as the readouts show it: no control characters.
QString shownText(const QByteArray& bytes)
{
    QString out;
    for (const QChar c : QString::fromUtf8(bytes))
        if (!c.isNull() && c.category() != QChar::Other_Control)
            out += c;
    return out;
}

void checkBounds(const pugi::xml_document& doc)
{
    int elements = 0;
    std::vector<std::pair<pugi::xml_node, int>> stack;
    for (pugi::xml_node c = doc.document_element().first_child(); c; c = c.next_sibling())
        stack.emplace_back(c, 1);
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        FUZZ_CHECK(node.type() != pugi::node_cdata && node.type() != pugi::node_doctype);
        if (node.type() != pugi::node_element)
            continue;
        ++elements;
        FUZZ_CHECK(depth <= BTMSSchematicDocument::kMaxDepth);
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
            stack.emplace_back(c, depth + 1);
    }
    FUZZ_CHECK(elements <= BTMSSchematicDocument::kMaxElements);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));
    QByteArray textBytes;
    const int cut = rest.lastIndexOf('\0');
    if (cut >= 0 && rest.size() - cut - 1 <= 24) {
        textBytes = rest.mid(cut + 1);
        rest.truncate(cut);
    }
    const QByteArray file = (data[0] & 1) ? wrapped(rest) : rest;

    BTMSSchematicDocument doc;
    if (!doc.loadBytes(file, QStringLiteral("fuzz input"))) {
        FUZZ_CHECK(!doc.isLoaded() && !doc.error().isEmpty());
        FUZZ_CHECK(doc.serialize() == "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
        FUZZ_CHECK(doc.writeBack(QStringLiteral("/nonexistent/never-written.svg"))
            == BTMSSchematicDocument::WriteResult::NotLoaded);
        FUZZ_CHECK(doc.getSVGElements(QStringLiteral("body_1")).empty());
        return 0;
    }
    FUZZ_CHECK(doc.error().isEmpty() && doc.originalBytes() == file);
    checkBounds(doc.xml());
    for (const QString& id : BTMSSchematicDocument::contractIds())
        FUZZ_CHECK(!doc.getSVGElements(id).empty());
    FUZZ_CHECK(!doc.getSVGElementsByLabel(BTMSSchematicDocument::contractLabel()).empty());

    const QByteArray written = doc.serialize();
    for (const char c : written)
        FUZZ_CHECK(quint8(c) < 0x80);
    BTMSSchematicDocument again;
    FUZZ_CHECK(again.loadBytes(written, QStringLiteral("serialised fuzz input")));
    FUZZ_CHECK(again.serialize() == written);

    // A readout and a colour through a write and a reload.
    const QString text = shownText(textBytes);
    // Six characters of it (a surrogate pair is one character).
    QString colour = QStringLiteral("#") + text.left(6);
    if (colour.at(colour.size() - 1).isHighSurrogate())
        colour.chop(1);
    again.setLabel(QStringLiteral("AmbientTempValueLabel"), text, colour);
    again.setSVGFillColor(QStringLiteral("CompressorFill"), text);
    FUZZ_CHECK(
        BTMSSchematicDocument::ownText(again.getSVGElements(QStringLiteral("AmbientTempValueLabel")).front())
        == text);
    BTMSSchematicDocument edited;
    FUZZ_CHECK(edited.loadBytes(again.serialize(), QStringLiteral("edited fuzz input")));
    for (const pugi::xml_node& e : edited.getSVGElements(QStringLiteral("AmbientTempValueLabel"))) {
        FUZZ_CHECK(BTMSSchematicDocument::ownText(e) == text);
        FUZZ_CHECK(QString::fromUtf8(e.attribute("fill").value()) == colour);
        for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling())
            if (c.type() == pugi::node_element && std::strcmp(c.name(), "tspan") == 0)
                FUZZ_CHECK(BTMSSchematicDocument::ownText(c).isEmpty());
    }
    FUZZ_CHECK(edited.attribute(QStringLiteral("CompressorFill"), QStringLiteral("fill")) == text);
    return 0;
}
