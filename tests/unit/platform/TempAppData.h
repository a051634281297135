#pragma once
// Test fixture: a private temporary APPDATA and XDG_CONFIG_HOME for one test, restored and
// removed afterwards, so tests never touch the real user's folders and can run in parallel.

#include <Poco/File.h>
#include <Poco/Path.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace CorvanTest {

class SavedEnv {
public:
    explicit SavedEnv(const char* name) : m_name(name) {
        const char* v = std::getenv(name);
        m_had = v != nullptr;
        if (v)
            m_value = v;
    }
    ~SavedEnv() {
        if (m_had)
            ::setenv(m_name, m_value.c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    SavedEnv(const SavedEnv&) = delete;
    SavedEnv& operator=(const SavedEnv&) = delete;

private:
    const char* m_name;
    bool m_had = false;
    std::string m_value;
};

class TempAppData {
public:
    TempAppData() {
        std::string tmpl = Poco::Path::temp() + "corvan-unit-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!::mkdtemp(buf.data()))
            throw std::runtime_error("mkdtemp failed");
        m_root = buf.data();
        m_appData = m_root + "/appdata";
        m_xdg = m_root + "/xdg";
        Poco::File(m_appData).createDirectories();
        Poco::File(m_xdg).createDirectories();
        ::setenv("APPDATA", m_appData.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", m_xdg.c_str(), 1);
    }
    ~TempAppData() {
        try {
            Poco::File(m_root).remove(true);
        } catch (...) {
        }
    }
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;

    const std::string& root() const { return m_root; }
    const std::string& appData() const { return m_appData; }
    const std::string& xdg() const { return m_xdg; }

private:
    SavedEnv m_savedAppData{"APPDATA"};
    SavedEnv m_savedXdg{"XDG_CONFIG_HOME"};
    std::string m_root, m_appData, m_xdg;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

} // namespace CorvanTest
