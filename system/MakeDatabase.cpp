// Build tool: makes an SQLite database file from a file of SQL text.
// Usage: MakeDatabase SCHEMA.sql OUTPUT.DB
// The output is written beside its final name and renamed into place, so an interrupted build
// never leaves a half-made template.

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SCHEMA.sql OUTPUT.DB\n", argv[0]);
        return 2;
    }
    const std::filesystem::path output = argv[2];
    const std::filesystem::path partial = output.string() + ".partial";

    std::ifstream input(argv[1], std::ios::binary);
    if (!input) {
        std::fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
        return 1;
    }
    std::ostringstream sql;
    sql << input.rdbuf();

    std::error_code ignored;
    std::filesystem::create_directories(output.parent_path(), ignored);
    std::filesystem::remove(partial, ignored);

    sqlite3* database = nullptr;
    int result
        = sqlite3_open_v2(partial.string().c_str(), &database, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (result == SQLITE_OK) {
        result = sqlite3_exec(database, sql.str().c_str(), nullptr, nullptr, nullptr);
    }
    if (result != SQLITE_OK) {
        std::fprintf(stderr, "%s: %s: %s\n", argv[0], argv[1], sqlite3_errmsg(database));
    }
    if (sqlite3_close(database) != SQLITE_OK && result == SQLITE_OK) {
        result = SQLITE_ERROR;
    }
    if (result != SQLITE_OK) {
        std::filesystem::remove(partial, ignored);
        return 1;
    }
    std::filesystem::rename(partial, output);
    return 0;
}
