/*
 * Keeps one setting, the extra CA file, in the XML override file and hands it to the connector's
 * SSL set-up. Reading goes through readConfigFile at each call, so nothing is cached here. Storing
 * checks the certificate file first, then edits the parsed document and swaps the result in by a
 * rename, which leaves the other settings as they were. Storing does not start the SSL set-up
 * again; that is done by initializeTls, which turns exceptions into log lines.
 */
#include "app/TlsSetup.h"

#include "config/Logging.h"
#include "config/Settings.h"
#include "connector/CorvanConnector.h"
#include "platform/Platform.h"

#include <Poco/AutoPtr.h>
#include <Poco/DOM/DOMParser.h>
#include <Poco/DOM/DOMWriter.h>
#include <Poco/DOM/Document.h>
#include <Poco/DOM/Element.h>
#include <Poco/DOM/NodeList.h>
#include <Poco/DOM/Text.h>
#include <Poco/Exception.h>
#include <Poco/File.h>
#include <Poco/Logger.h>
#include <Poco/Path.h>
#include <Poco/XML/XMLWriter.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

namespace Corvan {

namespace {

// The first element named `name` below `parent`, made when missing.
Poco::XML::Element* childElement(Poco::XML::Document& doc, Poco::XML::Element& parent,
                                 const std::string& name) {
    if (Poco::XML::Element* found = parent.getChildElement(name))
        return found;
    // The AutoPtr gives up its reference on return, but appendChild has taken one for the tree, so
    // the returned pointer stays valid as long as the document holds the element.
    Poco::AutoPtr<Poco::XML::Element> made = doc.createElement(name);
    parent.appendChild(made);
    return made.get();
}

} // namespace

std::string configuredCaFile() {
    const XmlRecordList overrides = readConfigFile();
    // An override file that yields no record, or a null first one, counts as no CA file.
    if (overrides.empty() || !overrides.front())
        return std::string();
    auto it = overrides.front()->find(kCaFileKey);
    return it == overrides.front()->end() ? std::string() : it->second;
}

bool storeCaFile(const std::string& file, std::string& reason) {
    std::string absolute;
    try {
        // A relative name is resolved against the current folder now, since a later start may run
        // in another one.
        absolute = Poco::Path(file).absolute().toString();
    } catch (const Poco::Exception& e) {
        reason = e.displayText();
        return false;
    }
    if (!CorvanConnector::isUsableCaFile(absolute, reason)) {
        reason = absolute + ": " + reason;
        return false;
    }
    const std::string path = Platform::configFilePath();
    try {
        Poco::XML::DOMParser parser;
        Poco::AutoPtr<Poco::XML::Document> doc;
        // An existing file is parsed so that its other settings survive. A parse error throws
        // here, before anything is written.
        if (Poco::File(path).exists()) {
            doc = parser.parse(path);
        } else {
            doc = new Poco::XML::Document;
            Poco::AutoPtr<Poco::XML::Element> root = doc->createElement("corvan");
            doc->appendChild(root);
        }
        Poco::XML::Element* root = doc->documentElement();
        if (root == nullptr)
            throw Poco::DataFormatException("no root element");
        // The override file is read from its first "config" element: the CA file goes there.
        Poco::AutoPtr<Poco::XML::NodeList> configs = doc->getElementsByTagName("config");
        Poco::XML::Element* config = configs->length() > 0
                                         ? static_cast<Poco::XML::Element*>(configs->item(0))
                                         : childElement(*doc, *root, "config");
        Poco::XML::Element* ca = childElement(*doc, *config, kCaFileKey);
        // Emptying the element first makes a second call replace the path: after /a.pem and then
        // /b.pem only /b.pem is left, not both joined.
        while (ca->firstChild() != nullptr)
            ca->removeChild(ca->firstChild());
        Poco::AutoPtr<Poco::XML::Text> text = doc->createTextNode(absolute);
        ca->appendChild(text);

        Poco::File(Poco::Path(path).parent()).createDirectories();
        // The temporary file lies beside the target, so the rename stays within one file system
        // and readers see either the old file or the new one. The process id keeps two processes
        // from writing the same temporary file.
        const std::string temp = path + ".tmp." + std::to_string(::getpid());
        {
            // The inner block closes the stream before the rename.
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            Poco::XML::DOMWriter writer;
            writer.setOptions(Poco::XML::XMLWriter::WRITE_XML_DECLARATION |
                              Poco::XML::XMLWriter::PRETTY_PRINT);
            writer.writeNode(out, doc);
            // Flushing brings a write error, such as a full disk, into the stream's state while
            // the old file is still in place.
            out.flush();
            if (!out)
                throw Poco::WriteFileException(temp);
        }
        if (std::rename(temp.c_str(), path.c_str()) != 0) {
            std::remove(temp.c_str());
            throw Poco::WriteFileException(path);
        }
    } catch (const Poco::Exception& e) {
        reason = path + ": " + e.displayText();
        return false;
    }
    return true;
}

void initializeTls() {
    try {
        CorvanConnector::initializeSsl(true, configuredCaFile());
    } catch (const std::exception& e) {
        cbfsLog().error(std::string("Corvan::MyApp::OnInit") +
                        " Unable to initialize SSL engine :  " + e.what());
    } catch (...) {
        cbfsLog().error(std::string("Corvan::MyApp::OnInit") + "Unable to initialize SSL engine! ");
    }
}

bool isTlsProblem(const std::string& message) {
    // rfind with position 0 matches at the start only, so a server message that merely contains
    // one of these texts further on is not taken for a TLS refusal.
    return message.rfind(CorvanConnector::kCertificateProblem, 0) == 0 ||
           message.rfind(CorvanConnector::kTlsProblem, 0) == 0;
}

} // namespace Corvan
