<?php
// What PHP sees: its version and set-up, and the CGI variables of this request.
header('Content-Type: text/html; charset=UTF-8');

function h(?string $text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

$facts = [
    'PHP version' => PHP_VERSION,
    'Server API' => PHP_SAPI,
    'Configuration file' => php_ini_loaded_file() ?: 'none',
    'Server software' => $_SERVER['SERVER_SOFTWARE'] ?? '',
    'Gateway interface' => $_SERVER['GATEWAY_INTERFACE'] ?? '',
    'Request method' => $_SERVER['REQUEST_METHOD'] ?? '',
    'Request URI' => $_SERVER['REQUEST_URI'] ?? '',
    'Script name' => $_SERVER['SCRIPT_NAME'] ?? '',
    'Query string' => $_SERVER['QUERY_STRING'] ?? '',
    'Secure connection' => ($_SERVER['HTTPS'] ?? '') === 'on' ? 'yes (HTTPS)' : 'no (HTTP)',
    'SQLite support' => class_exists('SQLite3') ? 'SQLite ' . SQLite3::version()['versionString'] : 'not installed',
    'Time on the server' => date('Y-m-d H:i:s T'),
];
$extensions = get_loaded_extensions();
sort($extensions, SORT_FLAG_CASE | SORT_STRING);
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>PHP on Quorvel - Quorvel demo</title>
<link rel="stylesheet" href="/style.css">
<link rel="icon" href="/favicon.ico">
</head>
<body>
<?php readfile(__DIR__ . '/includes/header.htm'); ?>
<main>
<h1>PHP works</h1>
<p class="lead">This page was produced by the PHP interpreter that <code>http.ini</code> names in its
<code>[CGI0]</code> section: <?= isset($_SERVER['FCGI_ROLE'])
    ? 'one of its persistent workers (<code>FastCGI=1</code>), process ' . getmypid() . ', which stays for the next requests'
    : 'started by the server for this request' ?>.</p>
<table class="facts">
<?php foreach ($facts as $name => $value): ?>
  <tr><th><?= h($name) ?></th><td><?= h($value) ?></td></tr>
<?php endforeach; ?>
  <tr><th>Extensions</th><td><?= h(implode(', ', $extensions)) ?></td></tr>
</table>
<p>The <a href="/app/">notes application</a> is a larger PHP example.</p>
</main>
<?php readfile(__DIR__ . '/includes/footer.htm'); ?>
</body>
</html>
