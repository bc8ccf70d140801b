<?php
// A small page that shows PHP runs through the project's CGI interpreter.
header('Content-Type: text/html; charset=UTF-8');

function h(?string $text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

$facts = [
    'PHP version' => PHP_VERSION,
    'Server API' => PHP_SAPI,
    'Server software' => $_SERVER['SERVER_SOFTWARE'] ?? '',
    'Gateway interface' => $_SERVER['GATEWAY_INTERFACE'] ?? '',
    'Request method' => $_SERVER['REQUEST_METHOD'] ?? '',
    'Request URI' => $_SERVER['REQUEST_URI'] ?? '',
    'Script name' => $_SERVER['SCRIPT_NAME'] ?? '',
    'Query string' => $_SERVER['QUERY_STRING'] ?? '',
    'SQLite support' => class_exists('SQLite3') ? 'SQLite ' . SQLite3::version()['versionString'] : 'not installed',
    'Time on the server' => date('Y-m-d H:i:s T'),
];
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>PHP on Quorvel</title>
<link rel="stylesheet" href="style.css">
</head>
<body>
<h1>PHP works</h1>
<p>This page was produced by the PHP interpreter configured in <code>http.ini</code> ([CGI0]).</p>
<table>
<?php foreach ($facts as $name => $value): ?>
  <tr><th align="left"><?= h($name) ?></th><td><?= h($value) ?></td></tr>
<?php endforeach; ?>
</table>
<p><a href="app/">The notes application</a> · <a href="./">Back to the start page</a></p>
</body>
</html>
