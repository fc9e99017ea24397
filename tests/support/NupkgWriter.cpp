/*
 * Builds NuGet package fixtures. NuspecXml renders a minimal nuspec document with the id and
 * version inserted as given. WriteNupkg places that nuspec first in the archive, ahead of the
 * caller's entries, and writes it all through WriteZip.
 */
#include "NupkgWriter.h"

namespace TestSupport {

std::string NuspecXml(const std::string& id, const std::string& version)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<package xmlns=\"http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd\">\n"
           "  <metadata>\n    <id>" + id + "</id>\n    <version>" + version + "</version>\n"
           "    <authors>fixture</authors>\n  </metadata>\n</package>\n";
}

std::string WriteNupkg(const std::string& dir, const std::string& id, const std::string& version,
                       const std::vector<ZipFixtureEntry>& entries, std::string fileName)
{
    // For example, id "Foo" and version "1.0" give "Foo.1.0.nupkg".
    if (fileName.empty()) fileName = id + "." + version + ".nupkg";
    // The root .nuspec is named after the id, unless the id could not name a root entry.
    bool plain = id.find_first_of("/\\") == std::string::npos;
    // For example, id "a/b" gets "package.nuspec", while id "Foo" gets "Foo.nuspec".
    std::vector<ZipFixtureEntry> all{ZipFile((plain ? id : "package") + ".nuspec", NuspecXml(id, version))};
    all.insert(all.end(), entries.begin(), entries.end());
    std::string path = dir + "/" + fileName;
    WriteZip(path, all);
    return path;
}

}  // namespace TestSupport
