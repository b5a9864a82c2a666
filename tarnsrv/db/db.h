// The schema migrations built into the program, and the steps that bring the database file to
// the newest version: backups before migrating, the data steps after versions 13 and 20, and
// the migration command the server runs instead of serving.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ctx/ctx.h"
#include "platform/errs/errs.h"
#include "platform/migrate/migrate.h"

namespace db {

// The files of the folder "migrations", built into the program.
const std::vector<migrate::File>& MigrationFS();

inline constexpr uint64_t MaxMigration = 24;
inline constexpr uint64_t CmdScreenSpecialMigration = 13;
inline constexpr uint64_t CmdLineSpecialMigration = 20;
inline constexpr size_t MigrationChunkSize = 10;

// Rows of the data steps.
struct cmdMigration13Type;
struct cmdMigration20Type;

errs::Result<std::unique_ptr<migrate::Migrate>> MakeMigrate();
// Version and dirty flag; a database without a version is version 0, clean.
errs::Result<migrate::VersionInfo> MigrateVersion(migrate::Migrate* m = nullptr);
errs::Error MigrateUp(uint64_t targetVersion);
errs::Error MigrateUpStep(migrate::Migrate* m, uint64_t newVersion);
errs::Error MigrateDown();
errs::Error MigrateGoto(uint64_t version);
errs::Error TryMigrateUp();
errs::Error MigratePrintVersion();
// args: the program's arguments after the program name, the command word first.
errs::Error MigrateCommandOpts(const std::vector<std::string>& args);

errs::Error RunMigration13();
errs::Error RunMigration20();

// Copies a file (mode 0600 for a new destination); a missing source is fine when allowed.
errs::Error copyFile(const std::string& srcFile, const std::string& dstFile, bool notFoundOk);

}  // namespace db
