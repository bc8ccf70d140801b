<?php
// The demo's status page, read live: the services that run and their ports, the listener this
// request came in on, PHP, and where the program keeps its log and data. Its sources are the ones
// the program itself uses: the variables it hands every CGI program (QUORVEL_*), its http.ini,
// and the request's CGI variables.
header('Content-Type: text/html; charset=UTF-8');

function h(?string $text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

// http.ini as the program reads it: section and key names in any letter case.
function read_settings(string $file): array
{
    $settings = [];
    $sections = $file === '' ? false : @parse_ini_file($file, true, INI_SCANNER_RAW);
    foreach ($sections ?: [] as $section => $keys) {
        foreach (is_array($keys) ? $keys : [] as $key => $value) {
            $settings[strtolower($section)][strtolower($key)] = trim((string)$value);
        }
    }
    return $settings;
}

function setting(array $settings, string $section, string $key, string $default = ''): string
{
    return $settings[strtolower($section)][strtolower($key)] ?? $default;
}

// A path as the program expands it: ##NAME## from its variables, either folder separator.
function expand_path(string $path): string
{
    $expanded = preg_replace_callback('/##([A-Z0-9_]+)##/i', fn ($m) => (string)getenv(strtoupper($m[1])), $path);
    return str_replace('\\', '/', $expanded);
}

// Whether something accepts connections on the port (a listener that failed to start does not).
function listening(string $ip, string $port): bool
{
    if (!ctype_digit($port) || (int)$port <= 0) {
        return false;
    }
    $socket = @fsockopen($ip === '' || $ip === '0.0.0.0' ? '127.0.0.1' : $ip, (int)$port, $errno, $error, 0.5);
    if ($socket === false) {
        return false;
    }
    fclose($socket);
    return true;
}

function size_text(int $bytes): string
{
    return $bytes < 1024 ? "$bytes bytes" : ($bytes < 1048576 ? round($bytes / 1024, 1) . ' KB' : round($bytes / 1048576, 1) . ' MB');
}

// The last lines of a text file, read from its end.
function last_lines(string $file, int $count): array
{
    $handle = @fopen($file, 'rb');
    if ($handle === false) {
        return [];
    }
    $size = filesize($file);
    fseek($handle, max(0, $size - 8192));
    $text = (string)stream_get_contents($handle);
    fclose($handle);
    $lines = preg_split('/\r?\n/', rtrim($text));
    if ($size > 8192) {
        array_shift($lines);  // most likely cut
    }
    return array_slice($lines, -$count);
}

$settings = read_settings((string)getenv('QUORVEL_INIPATH'));
$secure = ($_SERVER['HTTPS'] ?? '') === 'on';
$httpIp = getenv('QUORVEL_WEBSERVER_IP') ?: setting($settings, 'WebServer', 'IP', '127.0.0.1');

// The listeners and the engines the program publishes a port for; an engine this project does
// not use has no port.
$services = [
    ['Web server (HTTP)', $httpIp, (string)getenv('QUORVEL_WEBSERVER_PORT'), 'http'],
    ['Web server (HTTPS)', setting($settings, 'WebServer', 'SSL.IP', '127.0.0.1'),
        setting($settings, 'WebServer', 'SSL.Start') === '1' ? (string)getenv('QUORVEL_SSLWEBSERVER_PORT') : '', 'https'],
];
$engines = [
    'QUORVEL_MYSQL_PORT' => 'MySQL', 'QUORVEL_POSTGRESQL_PORT' => 'PostgreSQL', 'QUORVEL_FIREBIRD_PORT' => 'Firebird',
    'QUORVEL_HSQLDB_PORT' => 'HSQLDB', 'QUORVEL_SMTPSERVER_PORT' => 'SMTP server', 'QUORVEL_TOMCAT_PORT' => 'Tomcat',
    'QUORVEL_RAILO_PORT' => 'Railo', 'QUORVEL_ASPNETSERVER_PORT' => 'ASP.NET server', 'QUORVEL_ZOPE_HTTP_PORT' => 'Zope',
];
foreach ($engines as $variable => $name) {
    $port = (string)getenv($variable);
    if ($port !== '') {
        $services[] = [$name, '127.0.0.1', $port, ''];
    }
}

$logFile = expand_path(setting($settings, 'WebServer', 'LogPath'));
$logLevel = setting($settings, 'WebServer', 'LogLevel', '0');
$dataFolder = (string)getenv('DEMO_DATA');
$database = $dataFolder === '' ? '' : $dataFolder . '/notes.sqlite';
$pidFile = expand_path(setting($settings, 'Main', 'PIDFile'));
$closesWithBrowser = setting($settings, 'Shutdown', 'ShutDownOnBrowser') === '1';
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Server status - Quorvel demo</title>
<link rel="stylesheet" href="/style.css">
<link rel="icon" href="/favicon.ico">
</head>
<body>
<?php readfile(__DIR__ . '/includes/header.htm'); ?>
<main>
<h1>Server status</h1>
<p class="lead">This page came in over <strong><?= $secure ? 'HTTPS' : 'HTTP' ?></strong> on the listener at
port <strong><?= h($_SERVER['SERVER_PORT'] ?? '') ?></strong>, from <?= h($_SERVER['REMOTE_ADDR'] ?? '') ?>.</p>

<h2>Services</h2>
<table class="facts">
<?php foreach ($services as [$name, $ip, $port, $scheme]): ?>
  <tr><th><?= h($name) ?></th><td>
<?php if ($port === ''): ?>
    <span class="off">not started by this project</span>
<?php elseif (listening($ip, $port)): ?>
    <span class="ok">running</span> on <?= h($ip) ?>, port <?= h($port) ?>
<?php if ($scheme === ($secure ? 'https' : 'http') && $port === (string)($_SERVER['SERVER_PORT'] ?? '')): ?>
    (this page)
<?php endif; ?>
<?php if ($scheme !== ''): ?>
    &middot; <a href="<?= h("$scheme://$ip:$port/status.php") ?>"><?= h("$scheme://$ip:$port/") ?></a>
<?php endif; ?>
<?php else: ?>
    <span class="bad">not answering</span> on port <?= h($port) ?> (see the log)
<?php endif; ?>
  </td></tr>
<?php endforeach; ?>
<?php $fastcgi = isset($_SERVER['FCGI_ROLE']); ?>
  <tr><th>PHP (<?= $fastcgi ? 'FastCGI' : 'CGI' ?>)</th><td><span class="ok">PHP <?= h(PHP_VERSION) ?></span>, <?= h(PHP_SAPI) ?>,
    <code><?= h(PHP_BINARY) ?></code> <?= $fastcgi
        ? h('in a pool of ' . ($_SERVER['PHP_FCGI_CHILDREN'] ?? '?') . ' persistent workers (this one is process ' . getmypid() . ')')
        : 'started for each PHP page' ?>;
    SQLite <?= h(class_exists('SQLite3') ? SQLite3::version()['versionString'] : 'not installed') ?></td></tr>
</table>

<h2>Files of this run</h2>
<table class="facts">
  <tr><th>Project folder</th><td><code><?= h(getenv('QUORVEL_PATH') ?: '') ?></code></td></tr>
  <tr><th>Web site</th><td><code><?= h($_SERVER['DOCUMENT_ROOT'] ?? '') ?></code></td></tr>
  <tr><th>Log file</th><td>
<?php if ($logFile === '' || $logLevel === '0'): ?>
    <span class="off">no log is kept</span>
<?php else: ?>
    <code><?= h($logFile) ?></code>, <?= is_file($logFile) ? h(size_text((int)filesize($logFile))) : 'not written yet' ?>, level <?= h($logLevel) ?>
<?php endif; ?>
  </td></tr>
  <tr><th>Data folder</th><td><code><?= h($dataFolder) ?></code>: the notes application's
    database<?= is_file($database) ? ' (' . h(size_text((int)filesize($database))) . ')' : ', made with the first note' ?> and sessions</td></tr>
  <tr><th>PID file</th><td><code><?= h($pidFile) ?></code>: the ports this run took, for scripts</td></tr>
  <tr><th>When it ends</th><td><?= $closesWithBrowser
        ? 'When the browser it opened is closed, or with Ctrl-C or <code>quorvel -q</code>.'
        : 'With Ctrl-C or <code>quorvel -q</code>.' ?></td></tr>
</table>

<?php $lines = $logFile === '' ? [] : last_lines($logFile, 8); ?>
<?php if ($lines !== []): ?>
<h2>The log's last lines</h2>
<pre><?= h(implode("\n", $lines)) ?></pre>
<?php endif; ?>
</main>
<?php readfile(__DIR__ . '/includes/footer.htm'); ?>
</body>
</html>
