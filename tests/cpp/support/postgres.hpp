// A throw-away PostgreSQL 15 cluster for tests: initdb and pg_ctl from Debian's packages, run as
// the `postgres` user, data in a temporary directory, listening on a free loopback port only.
// One per test process, started on first use and stopped when the process ends. Anything that
// keeps it from starting throws: a test that needs it fails, it never skips.
#pragma once

#include <libpq-fe.h>
#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include "support/temp_dir.hpp"

namespace yol::test {

class PostgresCluster {
public:
    static PostgresCluster& shared() {
        static PostgresCluster cluster;
        return cluster;
    }

    // A new empty database; its connection URI.
    std::string new_database() {
        unsigned char raw[6];
        randombytes_buf(raw, sizeof raw);
        std::string name = "yol_test_";
        for (unsigned char b : raw) name += "0123456789abcdef"[b >> 4], name += "0123456789abcdef"[b & 15];
        PGconn* admin = PQconnectdb(uri("postgres").c_str());
        const bool connected = PQstatus(admin) == CONNECTION_OK;
        PGresult* r = connected ? PQexec(admin, ("CREATE DATABASE " + name).c_str()) : nullptr;
        const bool made = r && PQresultStatus(r) == PGRES_COMMAND_OK;
        const std::string why = PQerrorMessage(admin);
        PQclear(r);
        PQfinish(admin);
        if (!made) throw std::runtime_error("postgres: cannot create a database: " + why);
        return uri(name);
    }

    std::string uri(const std::string& database) const {
        return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" + database;
    }

    ~PostgresCluster() {
        run(pg_ctl() + " -D " + data() + " -m fast -w stop >/dev/null 2>&1");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

private:
    static constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";

    PostgresCluster() {
        const passwd* pg = ::getpwnam("postgres");
        if (!pg) throw std::runtime_error("postgres: no `postgres` user (is the postgresql package installed?)");
        char tmpl[] = "/tmp/yol-pg-XXXXXX";
        if (!::mkdtemp(tmpl)) throw std::runtime_error("postgres: mkdtemp");
        dir_ = tmpl;
        if (::chown(tmpl, pg->pw_uid, pg->pw_gid) != 0)
            throw std::runtime_error("postgres: cannot hand the data directory to the postgres user");
        port_ = free_port();
        if (!run(as_postgres() + std::string(kBin) + "initdb -D " + data() +
                 " -A trust -U postgres -E UTF8 --locale=C --no-sync >" + dir_.string() + "/initdb.log 2>&1"))
            throw std::runtime_error("postgres: initdb failed: " + read_file(dir_ / "initdb.log"));
        if (!run(pg_ctl() + " -D " + data() + " -l " + dir_.string() + "/server.log -w -t 60 -o \"-p " +
                 std::to_string(port_) + " -k " + dir_.string() + " -c listen_addresses=127.0.0.1\" start >/dev/null"))
            throw std::runtime_error("postgres: pg_ctl start failed: " + read_file(dir_ / "server.log"));
    }

    static bool run(const std::string& command) { return std::system(command.c_str()) == 0; }
    static std::string as_postgres() { return "runuser -u postgres -- "; }
    std::string pg_ctl() const { return as_postgres() + std::string(kBin) + "pg_ctl"; }
    std::string data() const { return (dir_ / "data").string(); }

    static unsigned short free_port() {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        return a.local_endpoint().port();
    }

    std::filesystem::path dir_;
    unsigned short port_ = 0;
};

}  // namespace yol::test
