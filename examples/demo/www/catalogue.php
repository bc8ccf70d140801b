<?php
// A catalogue kept in MariaDB: the [MySQL] service of http.ini starts the server with the
// program, makes its data folder on the first run and stops it at the end.
define('CATALOGUE_APP', true);
define('SITE_LIB', true);
require dirname(__DIR__) . '/catalogue-app/catalogue.php';
require dirname(__DIR__) . '/site-lib/forms.php';

$error = '';
$added = null;
$records = [];
$count = 0;
$version = '';
$words = trim((string)($_GET['q'] ?? ''));
try {
    $db = catalogue_database();
    if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
        $name = trim((string)($_POST['name'] ?? ''));
        $note = trim((string)($_POST['note'] ?? ''));
        if (!same_origin()) {
            http_response_code(403);
            $error = 'This form only takes records from this site.';
        } elseif ($name === '' || text_length($name) > CATALOGUE_MAX_NAME || text_length($note) > CATALOGUE_MAX_NOTE) {
            http_response_code(400);
            $error = 'Please give a name of at most ' . CATALOGUE_MAX_NAME . ' characters (and a note of at most '
                . CATALOGUE_MAX_NOTE . ').';
        } else {
            $added = catalogue_add($db, $name, $note);
        }
    }
    $records = catalogue_find($db, $words);
    $count = catalogue_count($db);
    $version = catalogue_server_version($db);
} catch (Throwable $failure) {
    http_response_code(503);
    $error = 'The database is not available: ' . $failure->getMessage()
        . ' The log of the program says why (see the status page).';
}
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Catalogue (MariaDB) - Quorvel demo</title>
<link rel="stylesheet" href="/style.css">
<link rel="icon" href="/favicon.ico">
</head>
<body>
<?php readfile(__DIR__ . '/includes/header.htm'); ?>
<main>
<h1>Catalogue</h1>
<p class="lead">Records kept in a MariaDB database that the program started for this project, on port
<strong><?= h((string)getenv('QUORVEL_MYSQL_PORT')) ?></strong><?= $version === '' ? '' : ' (server ' . h($version) . ')' ?>.
The data folder was made on the first start and is kept between runs.</p>
<?php if ($error !== ''): ?>
<p class="bad"><?= h($error) ?></p>
<?php endif; ?>
<?php if ($added !== null): ?>
<p class="ok">Record <?= (int)$added ?> added.</p>
<?php endif; ?>

<h2>Add a record</h2>
<form method="post" action="/catalogue.php">
  <p><label>Name <input name="name" required maxlength="<?= CATALOGUE_MAX_NAME ?>"></label></p>
  <p><label>Note <textarea name="note" rows="3" maxlength="<?= CATALOGUE_MAX_NOTE ?>"></textarea></label></p>
  <p><button type="submit">Add</button></p>
</form>

<h2>Records (<?= (int)$count ?> in all)</h2>
<form method="get" action="/catalogue.php">
  <p><label>Search <input name="q" value="<?= h($words) ?>"></label> <button type="submit">Find</button>
<?php if ($words !== ''): ?>
  <a href="/catalogue.php">show all</a>
<?php endif; ?>
  </p>
</form>
<?php if ($records === []): ?>
<p><?= $words === '' ? 'No records yet: add the first above.' : 'No record holds “' . h($words) . '”.' ?></p>
<?php else: ?>
<table class="facts">
  <tr><th>#</th><th>Name</th><th>Note</th><th>Added</th></tr>
<?php foreach ($records as $record): ?>
  <tr><td><?= (int)$record['id'] ?></td><td class="record-name"><?= h($record['name']) ?></td>
      <td><?= nl2br(h($record['note'])) ?></td><td><?= h($record['added']) ?></td></tr>
<?php endforeach; ?>
</table>
<?php endif; ?>
</main>
<?php readfile(__DIR__ . '/includes/footer.htm'); ?>
</body>
</html>
