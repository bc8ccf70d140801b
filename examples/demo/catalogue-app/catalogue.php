<?php
// The catalogue application's data: one MariaDB table, reached through PDO with prepared
// statements only. The project's [MySQL] service runs the server and publishes its port; this
// file lies outside the web site and is included by www/catalogue.php only.
if (!defined('CATALOGUE_APP')) {
    http_response_code(404);
    exit;
}

const CATALOGUE_MAX_NAME = 120;
const CATALOGUE_MAX_NOTE = 2000;
const CATALOGUE_PAGE = 50;

// The server listens on this machine only; the account is the one the service made with the
// data folder (root, without password, reachable from 127.0.0.1 alone).
function catalogue_database(): PDO
{
    $port = getenv('QUORVEL_MYSQL_PORT');
    if ($port === false || $port === '' || (int)$port <= 0) {
        throw new RuntimeException('The MySQL service did not publish a port: it is not running.');
    }
    $db = new PDO('mysql:host=127.0.0.1;port=' . (int)$port . ';charset=utf8mb4', 'root', '', [
        PDO::ATTR_ERRMODE => PDO::ERRMODE_EXCEPTION,
        PDO::ATTR_EMULATE_PREPARES => false,
        PDO::ATTR_TIMEOUT => 5,
    ]);
    $db->exec('CREATE DATABASE IF NOT EXISTS demo_catalogue CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci');
    $db->exec('USE demo_catalogue');
    $db->exec('CREATE TABLE IF NOT EXISTS record (
        id INT AUTO_INCREMENT PRIMARY KEY,
        name VARCHAR(' . CATALOGUE_MAX_NAME . ') NOT NULL,
        note TEXT NOT NULL,
        added TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP
    ) ENGINE=InnoDB');
    return $db;
}

function catalogue_add(PDO $db, string $name, string $note): int
{
    $statement = $db->prepare('INSERT INTO record (name, note) VALUES (?, ?)');
    $statement->execute([$name, $note]);
    return (int)$db->lastInsertId();
}

// Records whose name or note holds the words as typed (LIKE's own wildcards match themselves).
function catalogue_find(PDO $db, string $words): array
{
    if ($words === '') {
        $statement = $db->prepare('SELECT id, name, note, added FROM record ORDER BY id DESC LIMIT ' . CATALOGUE_PAGE);
        $statement->execute();
    } else {
        $pattern = '%' . addcslashes($words, '%_\\') . '%';
        $statement = $db->prepare('SELECT id, name, note, added FROM record WHERE name LIKE ? OR note LIKE ?
                                   ORDER BY id DESC LIMIT ' . CATALOGUE_PAGE);
        $statement->execute([$pattern, $pattern]);
    }
    return $statement->fetchAll(PDO::FETCH_ASSOC);
}

function catalogue_count(PDO $db): int
{
    return (int)$db->query('SELECT COUNT(*) FROM record')->fetchColumn();
}

function catalogue_server_version(PDO $db): string
{
    return (string)$db->getAttribute(PDO::ATTR_SERVER_VERSION);
}
