#pragma once
// Test fixture: a private temporary APPDATA and XDG_CONFIG_HOME for one test, restored and
// removed afterwards, so tests never touch the real user's folders and can run in parallel.

#include "TempFolder.h"

#include <Poco/File.h>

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
        Poco::File(m_appData).createDirectories();
        Poco::File(m_xdg).createDirectories();
        ::setenv("APPDATA", m_appData.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", m_xdg.c_str(), 1);
    }
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;

    const std::string& root() const { return m_root.path(); }
    const std::string& appData() const { return m_appData; }
    const std::string& xdg() const { return m_xdg; }

private:
    SavedEnv m_savedAppData{"APPDATA"};
    SavedEnv m_savedXdg{"XDG_CONFIG_HOME"};
    TempFolder m_root{"unit"}; // removed before the saved variables are put back
    std::string m_appData = m_root.path() + "/appdata";
    std::string m_xdg = m_root.path() + "/xdg";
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
