#include "btms/BTMSSchematicDocument.h"

#include "AtomicFile.h"
#include "Log.h"

#include <QFile>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace {

constexpr const char* kEmptySvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";

const std::vector<pugi::xml_node> kNoElements;

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

// pugixml's writer into one byte array.
class ByteWriter : public pugi::xml_writer {
public:
    std::string bytes;
    void write(const void* data, size_t size) override { bytes.append(static_cast<const char*>(data), size); }
};

// UTF-8 to ASCII: every character above 0x7F as a decimal character
// reference. A drawing that is ASCII already (as every drawing written back
// is) is copied as it is.
QByteArray asciiWithReferences(const std::string& text)
{
    const auto firstWide = std::find_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (firstWide == text.end())
        return QByteArray(text.data(), int(text.size()));
    // The ASCII part before the first wide byte as it is; only the rest is
    // decoded (an ASCII byte never continues a UTF-8 sequence).
    const auto head = size_t(firstWide - text.begin());
    std::string out;
    out.reserve(text.size() + 64);
    out.append(text, 0, head);
    const QString decoded = QString::fromUtf8(text.data() + head, int(text.size() - head));
    const QChar* it = decoded.constData();
    const QChar* const end = it + decoded.size();
    for (; it != end; ++it) {
        char32_t c = it->unicode();
        if (it->isHighSurrogate() && it + 1 != end && (it + 1)->isLowSurrogate()) {
            c = QChar::surrogateToUcs4(*it, *(it + 1));
            ++it;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else {
            char ref[16];
            const int n = std::snprintf(ref, sizeof ref, "&#%u;", unsigned(c));
            out.append(ref, size_t(n));
        }
    }
    return QByteArray(out.data(), int(out.size()));
}

// The contract's ids and label as the index keys them, made once.
const std::vector<std::string>& contractKeys()
{
    static const std::vector<std::string> keys = [] {
        std::vector<std::string> k;
        for (const QString& id : BTMSSchematicDocument::contractIds())
            k.push_back(utf8(id));
        return k;
    }();
    return keys;
}

bool isAsciiName(const char* name)
{
    for (const char* p = name; *p; ++p)
        if (static_cast<unsigned char>(*p) >= 0x80)
            return false;
    return true;
}

const char* parseStatusText(const pugi::xml_parse_result& r)
{
    return r.description();
}

} // namespace

const QStringList& BTMSSchematicDocument::contractIds()
{
    static const QStringList ids = {
        // readout texts
        "AmbientTempValueLabel",
        "DischargeTemperatureValue",
        "EvapTemperatureValue",
        "OutletTemperatureLabel",
        "InletTemperatureLabel",
        "DischargePressureValue",
        "EvapPressureValue",
        "CoolantLevelValueLabel",
        "ValvePositionValue",
        "CompressorCommandValue",
        "CompressorSpeedValue",
        "CompressorCurrentValue",
        "CompressorVoltageValue",
        "CompressorPowerValue",
        "HeaterVoltageValue",
        "HeaterPowerValue",
        "HeaterPowerCommandValue",
        "Pump1SpeedValue",
        "Pump1CommandValue",
        "Pump2SpeedValue",
        "Pump2CommandValue",
        "Fan1SpeedValue",
        "Fan2SpeedValue",
        "Fan1OnOff-1",
        "Fan1OnOff-2",
        "Fan2OnOff-1",
        "Fan2OnOff-2",
        "HVILStatusValue",
        "HVILCurrentValue",
        "HVILInStatus",
        "HVILOutStatus",
        "HVILInLabel",
        "HVILOutLabel",
        "LPText",
        "HPText",
        // indicators, bodies and outlines
        "LPColor",
        "HPColor",
        "LPHPGroup",
        "CoolantLevelFill",
        "CompressorFill",
        "CompressorStroke",
        "ChillerGraphic",
        "stop4664",
        "stop4666",
        "HeaterGraphic",
        "stop1122",
        "stop1124",
        "HVILSwitchClosed",
        "HVILSwitchOpen",
        // coolant and refrigerant lines
        "lineValveToRAD",
        "lineRADToPump2",
        "lineChillerToPump2",
        "lineHeaterToPump2",
        "lineValveToChiller",
        "lineValveToHeater",
        "lineCompressorToCOND",
        "lineChillerToCOND",
        "lineChillerToCompressor",
        "lineCoolantInletToPump1",
        "linePump1ToCoolant",
        "path2039",
        "lineCoolantToValve",
        "linePump2ToCoolantOut",
        "path2047",
        // parts that the layouts show or hide
        "RADGraphic",
        "RADFill",
        "RADLabel",
        "CoolantInMeasureLabel",
        "CoolantInMeasureGraphic",
        "Pump2Graphic",
        "Pump2Label",
        "ValveCircleFill",
        "ValveCircleStroke",
        "ValveTriangleFill",
        "ValveGraphicGroup",
        "ValveLabel",
        // the information boxes of the customer units
        "H8RM0415InfoGroup",
        "CoolantStatus",
        "BTMSMode",
        "BTMSState",
        "PowerEstimate",
        "FaultCode",
        "FaultCodeLabel",
        "58RM0284InfoGroup",
        "CoolantStatus1",
        "BTMSMode1",
        "BTMSState1",
        "PowerEstimate1",
        "FaultCode1",
        // sized with the page
        "body_1",
    };
    return ids;
}

const QString& BTMSSchematicDocument::contractLabel()
{
    static const QString label = QStringLiteral("QuandraPath");
    return label;
}

BTMSSchematicDocument::BTMSSchematicDocument()
{
    clear(QStringLiteral("no drawing loaded"));
}

void BTMSSchematicDocument::clear(const QString& why)
{
    doc.reset();
    doc.load_string(kEmptySvg);
    loaded = false;
    m_error = why;
    original.clear();
    byId.clear();
    byLabel.clear();
    changed.clear();
    changedSet.clear();
}

bool BTMSSchematicDocument::load(const QString& path)
{
    QFile file(path);
    if (!file.exists()) {
        clear(QStringLiteral("The schematic file is missing: ") + path);
        return false;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        clear(QStringLiteral("The schematic file cannot be read: ") + path + QStringLiteral(" (")
            + file.errorString() + QLatin1Char(')'));
        return false;
    }
    if (file.size() > kMaxFileBytes) {
        clear(QStringLiteral("The schematic file is too large (") + QString::number(file.size())
            + QStringLiteral(" bytes): ") + path);
        return false;
    }
    // A file that grows while it is read (or a device) is still read only up
    // to the bound.
    const QByteArray bytes = file.read(kMaxFileBytes + 1);
    if (bytes.size() > kMaxFileBytes) {
        clear(QStringLiteral("The schematic file is too large: ") + path);
        return false;
    }
    return loadBytes(bytes, path);
}

bool BTMSSchematicDocument::loadBytes(const QByteArray& bytes, const QString& source)
{
    clear(QString());
    if (bytes.size() > kMaxFileBytes) {
        clear(QStringLiteral("The schematic is too large: ") + source);
        return false;
    }
    doc.reset();
    // parse_doctype keeps the declaration as a node so that it can be
    // inspected; pugixml never expands or fetches entities itself.
    const unsigned options = pugi::parse_default | pugi::parse_doctype | pugi::parse_ws_pcdata;
    const pugi::xml_parse_result result
        = doc.load_buffer(bytes.constData(), size_t(bytes.size()), options, pugi::encoding_auto);
    if (!result) {
        clear(QStringLiteral("The schematic file is not well-formed XML (")
            + QString::fromUtf8(parseStatusText(result)) + QStringLiteral(" at byte ")
            + QString::number(qint64(result.offset)) + QStringLiteral("): ") + source);
        return false;
    }
    if (!accept(source))
        return false;
    original = bytes;
    loaded = true;
    return true;
}

bool BTMSSchematicDocument::accept(const QString& source)
{
    // The document type declaration: refused when it has an internal subset
    // (entity declarations), dropped otherwise; nothing but the root element
    // stays at the top level.
    for (pugi::xml_node node = doc.first_child(); node;) {
        pugi::xml_node next = node.next_sibling();
        if (node.type() == pugi::node_doctype && std::strchr(node.value(), '[')) {
            clear(QStringLiteral("The schematic file declares entities (refused): ") + source);
            return false;
        }
        if (node.type() != pugi::node_element)
            doc.remove_child(node);
        node = next;
    }

    const pugi::xml_node root = doc.document_element();
    if (std::strcmp(root.name(), "svg") != 0
        || std::strcmp(root.attribute("xmlns").as_string(), SVG_NS) != 0) {
        clear(QStringLiteral("The schematic file is not an SVG drawing in the SVG namespace: ") + source);
        return false;
    }
    // The other namespaces, where declared, under their usual prefixes.
    const std::pair<const char*, const char*> prefixes[] = { { "xmlns:xlink", XLINK_NS },
        { "xmlns:inkscape", INKSCAPE_NS }, { "xmlns:sodipodi", SODIPODI_NS } };
    for (const pugi::xml_attribute& a : root.attributes()) {
        for (const auto& [name, uri] : prefixes) {
            const bool sameName = std::strcmp(a.name(), name) == 0;
            const bool sameUri = std::strcmp(a.value(), uri) == 0;
            if (sameName != sameUri && std::strncmp(a.name(), "xmlns", 5) == 0) {
                clear(QStringLiteral("The schematic file binds a namespace to an unusual prefix (")
                    + QString::fromUtf8(a.name()) + QStringLiteral("): ") + source);
                return false;
            }
        }
    }

    // Names are ASCII (a character reference cannot stand in a name, so a
    // serialisation could not write another character): the root's
    // attributes here, every other element's in the walk.
    for (const pugi::xml_attribute& a : root.attributes()) {
        if (!isAsciiName(a.name())) {
            clear(QStringLiteral("The schematic file has an attribute name that is not ASCII: ") + source);
            return false;
        }
    }

    // One walk without recursion: bounds, names, CDATA to text, the index.
    int elements = 0;
    std::vector<std::pair<pugi::xml_node, int>> stack;
    for (pugi::xml_node child = root.last_child(); child; child = child.previous_sibling())
        stack.emplace_back(child, 1);
    while (!stack.empty()) {
        auto [node, depth] = stack.back();
        stack.pop_back();
        if (node.type() == pugi::node_cdata) {
            // An empty section leaves no text node: an empty one would make
            // the element serialise as a start and end tag, which loads
            // again as an empty element and serialises otherwise.
            if (*node.value() != '\0') {
                pugi::xml_node text = node.parent().insert_child_before(pugi::node_pcdata, node);
                text.set_value(node.value());
            }
            node.parent().remove_child(node);
            continue;
        }
        if (node.type() != pugi::node_element)
            continue;
        if (++elements > kMaxElements || depth > kMaxDepth) {
            clear(QStringLiteral("The schematic file is too large or too deeply nested: ") + source);
            return false;
        }
        if (!isAsciiName(node.name())) {
            clear(QStringLiteral("The schematic file has an element name that is not ASCII: ") + source);
            return false;
        }
        for (const pugi::xml_attribute& a : node.attributes()) {
            if (!isAsciiName(a.name())) {
                clear(
                    QStringLiteral("The schematic file has an attribute name that is not ASCII: ") + source);
                return false;
            }
        }
        if (const pugi::xml_attribute id = node.attribute("id"))
            byId[id.value()].push_back(node);
        if (const pugi::xml_attribute label = node.attribute("inkscape:label"))
            byLabel[label.value()].push_back(node);
        for (pugi::xml_node child = node.last_child(); child; child = child.previous_sibling())
            stack.emplace_back(child, depth + 1);
    }

    // The first few missing names are shown, the rest counted.
    const int shown = 5;
    QStringList missing;
    int missingCount = 0;
    const std::vector<std::string>& keys = contractKeys();
    for (std::size_t i = 0; i < keys.size(); ++i) {
        if (byId.find(keys[i]) == byId.end() && ++missingCount <= shown)
            missing << contractIds()[int(i)];
    }
    static const std::string labelKey = utf8(QLatin1Char('#') + contractLabel());
    if (byLabel.find(labelKey) == byLabel.end() && ++missingCount <= shown)
        missing << QStringLiteral("label #") + contractLabel();
    if (missingCount > 0) {
        QString list = missing.join(QStringLiteral(", "));
        if (missingCount > shown)
            list += QStringLiteral(" and ") + QString::number(missingCount - shown) + QStringLiteral(" more");
        clear(QStringLiteral("The schematic file lacks elements of the schematic (") + list
            + QStringLiteral("): ") + source);
        return false;
    }
    return true;
}

QByteArray BTMSSchematicDocument::serialize() const
{
    ByteWriter writer;
    doc.save(writer, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
    return asciiWithReferences(writer.bytes);
}

BTMSSchematicDocument::WriteResult BTMSSchematicDocument::writeBack(const QString& path, QString* error) const
{
    if (!loaded)
        return WriteResult::NotLoaded;
    const QByteArray bytes = serialize();
    if (bytes == original)
        return WriteResult::Unchanged;
    QString why;
    if (AtomicFile::write(path, bytes, &why))
        return WriteResult::Written;
    if (error)
        *error = why.isEmpty() ? QStringLiteral("unknown error") : why;
    return WriteResult::Failed;
}

const std::vector<pugi::xml_node>& BTMSSchematicDocument::getSVGElements(const QString& id) const
{
    const auto it = byId.find(utf8(id));
    if (it == byId.end()) {
        missed.insert(id);
        return kNoElements;
    }
    return it->second;
}

const std::vector<pugi::xml_node>& BTMSSchematicDocument::getSVGElementsByLabel(const QString& label) const
{
    const auto it = byLabel.find(utf8(QLatin1Char('#') + label));
    if (it == byLabel.end()) {
        missed.insert(QStringLiteral("label #") + label);
        return kNoElements;
    }
    return it->second;
}

std::vector<pugi::xml_node> BTMSSchematicDocument::takeChanged()
{
    changedSet.clear();
    return std::exchange(changed, {});
}

void BTMSSchematicDocument::markChanged(const std::vector<pugi::xml_node>& elements)
{
    for (const pugi::xml_node& e : elements)
        noteChanged(e);
}

void BTMSSchematicDocument::noteChanged(pugi::xml_node element)
{
    if (changedSet.insert(element).second)
        changed.push_back(element);
}

void BTMSSchematicDocument::setAttributeOn(
    pugi::xml_node element, const std::string& name, const std::string& value, const QString& what)
{
    pugi::xml_attribute a = element.attribute(name.c_str());
    if (a && value == a.value())
        return;
    noteChanged(element);
    if (!a)
        a = element.append_attribute(name.c_str());
    if (!a || !a.set_value(value.c_str()))
        Log::error(QStringLiteral("Failed to set ") + QString::fromStdString(name) + QStringLiteral(" of ")
            + what + QStringLiteral(": out of memory"));
}

namespace {

// Sets the own text of an element: its leading text node, made when missing.
// `changed` becomes true when the text differs from what stood there.
bool setOwnText(pugi::xml_node element, const std::string& text, bool& changed)
{
    pugi::xml_node first = element.first_child();
    if (first && first.type() == pugi::node_pcdata) {
        // Leading text split in several nodes becomes one.
        while (first.next_sibling() && first.next_sibling().type() == pugi::node_pcdata) {
            element.remove_child(first.next_sibling());
            changed = true;
        }
        if (text == first.value())
            return true;
        changed = true;
        return first.set_value(text.c_str());
    }
    if (text.empty())
        return true;
    changed = true;
    pugi::xml_node node = element.prepend_child(pugi::node_pcdata);
    return node && node.set_value(text.c_str());
}

} // namespace

void BTMSSchematicDocument::setLabel(const QString& id, const QString& text, const QString& colour)
{
    const std::string t = utf8(text);
    const std::string c = utf8(colour);
    for (pugi::xml_node element : getSVGElements(id)) {
        bool changedText = false;
        if (!setOwnText(element, t, changedText))
            Log::error(QStringLiteral("Failed to set the text of ") + id + QStringLiteral(": out of memory"));
        setAttributeOn(element, "fill", c, id);
        for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling()) {
            if (child.type() == pugi::node_element && std::strcmp(child.name(), "tspan") == 0
                && !setOwnText(child, std::string(), changedText))
                Log::error(QStringLiteral("Failed to remove tspan: out of memory"));
        }
        if (changedText)
            noteChanged(element);
    }
}

void BTMSSchematicDocument::setSVGAttribute(const QString& id, const QString& value, const QString& attribute)
{
    const std::string name = utf8(attribute);
    const std::string v = utf8(value);
    for (pugi::xml_node element : getSVGElements(id))
        setAttributeOn(element, name, v, id);
}

void BTMSSchematicDocument::setSVGAttributeByLabel(
    const QString& label, const QString& value, const QString& attribute)
{
    const std::string name = utf8(attribute);
    const std::string v = utf8(value);
    for (pugi::xml_node element : getSVGElementsByLabel(label))
        setAttributeOn(element, name, v, QStringLiteral("label #") + label);
}

QString BTMSSchematicDocument::ownText(const pugi::xml_node& element)
{
    QString text;
    for (pugi::xml_node child = element.first_child(); child && child.type() == pugi::node_pcdata;
         child = child.next_sibling())
        text += QString::fromUtf8(child.value());
    return text;
}

QString BTMSSchematicDocument::attribute(const QString& id, const QString& name) const
{
    const std::vector<pugi::xml_node>& elements = getSVGElements(id);
    if (elements.empty())
        return QString();
    return QString::fromUtf8(elements.front().attribute(utf8(name).c_str()).value());
}
