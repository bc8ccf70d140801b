<?php
// Shared set-up of the notes application: data folder, session, database and small helpers.
// The files of notes-app/ are included by www/app/index.php only; they lie outside the web site.
if (!defined('NOTES_APP')) {
    http_response_code(404);
    exit;
}

const NOTES_MAX_UPLOAD_BYTES = 1024 * 1024;

// The data folder comes from the project's http.ini ([EnvVars] DEMO_DATA); it lives outside the
// web site so that no file in it can be requested.
function data_folder(): string
{
    $folder = getenv('DEMO_DATA');
    if ($folder === false || $folder === '') {
        $folder = sys_get_temp_dir() . '/quorvel-demo-data';
    }
    foreach ([$folder, $folder . '/sessions'] as $path) {
        if (!is_dir($path) && !mkdir($path, 0700, true) && !is_dir($path)) {
            throw new RuntimeException('Cannot create the data folder ' . $path);
        }
    }
    return $folder;
}

// The application's URL folder ("/app"), whatever name the site gives it.
function base_path(): string
{
    $folder = str_replace('\\', '/', dirname($_SERVER['SCRIPT_NAME'] ?? '/index.php'));
    return rtrim($folder, '/');
}

// Pretty URLs only when this request came through the rewrite rules; otherwise every link names
// index.php, which works on any server.
function url(string $route, array $query = []): string
{
    if (isset($_SERVER['REDIRECT_URL'])) {
        $url = base_path() . '/' . $route;
    } else {
        $url = base_path() . '/index.php';
        $query = ['route' => $route] + $query;
    }
    $text = http_build_query($query, '', '&', PHP_QUERY_RFC3986);
    return $url . ($text === '' ? '' : '?' . str_replace('%2F', '/', $text));
}

// At most max characters of UTF-8 text (bytes when the text is not UTF-8).
function cut_text(string $text, int $max): string
{
    return preg_match('/^.{0,' . $max . '}/us', $text, $match) === 1 ? $match[0] : substr($text, 0, $max);
}

function h(?string $text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

function start_session(string $dataFolder): void
{
    session_save_path($dataFolder . '/sessions');
    session_name('QUORVELDEMO');
    session_set_cookie_params([
        'path' => base_path() . '/',
        'httponly' => true,
        'samesite' => 'Lax',
    ]);
    // Debian leaves session clean-up to a system job that does not know this folder.
    ini_set('session.gc_probability', '1');
    ini_set('session.gc_divisor', '100');
    session_start();
    $_SESSION['visits'] = ($_SESSION['visits'] ?? 0) + 1;
    if (!isset($_SESSION['token'])) {
        $_SESSION['token'] = bin2hex(random_bytes(16));
    }
}

function open_database(string $dataFolder): SQLite3
{
    $db = new SQLite3($dataFolder . '/notes.sqlite');
    $db->enableExceptions(true);
    $db->busyTimeout(5000);
    $db->exec('PRAGMA journal_mode = WAL');
    $db->exec('PRAGMA foreign_keys = ON');
    $db->exec('CREATE TABLE IF NOT EXISTS notes (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        title TEXT NOT NULL,
        body TEXT NOT NULL,
        created TEXT NOT NULL)');
    $db->exec('CREATE TABLE IF NOT EXISTS attachments (
        note_id INTEGER PRIMARY KEY REFERENCES notes(id) ON DELETE CASCADE,
        name TEXT NOT NULL,
        type TEXT NOT NULL,
        size INTEGER NOT NULL,
        data BLOB NOT NULL)');
    return $db;
}

// A message shown once, on the page after a redirect.
function flash(?string $message = null): ?string
{
    if ($message !== null) {
        $_SESSION['flash'] = $message;
        return null;
    }
    $shown = $_SESSION['flash'] ?? null;
    unset($_SESSION['flash']);
    return $shown;
}

function redirect_to(string $route, array $query = []): void
{
    // 303: the browser follows with GET, so reloading the next page never posts again.
    header('Location: ' . url($route, $query), true, 303);
    exit;
}

function require_token(): void
{
    $sent = $_POST['token'] ?? '';
    if (!is_string($sent) || !hash_equals($_SESSION['token'], $sent)) {
        http_response_code(403);
        render_page('Refused', '<p>The form has expired. Please go back, reload the page and try again.</p>');
        exit;
    }
}
