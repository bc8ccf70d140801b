<?php
// The pages of the notes application. Every value from the database or the request is escaped.
if (!defined('NOTES_APP')) {
    http_response_code(404);
    exit;
}

function render_page(string $title, string $content): void
{
    header('Content-Type: text/html; charset=UTF-8');
    $flash = flash();
    $visits = (int)($_SESSION['visits'] ?? 0);
    ?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title><?= h($title) ?> - Quorvel notes</title>
<link rel="stylesheet" href="/style.css">
<link rel="stylesheet" href="<?= h(base_path()) ?>/app.css">
<link rel="icon" href="/favicon.ico">
</head>
<body>
<?php readfile(SITE_INCLUDES . '/header.htm'); ?>
<main>
<div class="app-bar">
  <a href="<?= h(url('notes')) ?>">Notes</a> · <a href="<?= h(url('about')) ?>">About</a>
  <span class="visits">Pages seen in this session: <?= $visits ?></span>
</div>
<?php if ($flash !== null): ?>
<p class="flash"><?= h($flash) ?></p>
<?php endif; ?>
<h1><?= h($title) ?></h1>
<?= $content ?>
</main>
<?php readfile(SITE_INCLUDES . '/footer.htm'); ?>
</body>
</html>
<?php
}

function note_list_view(array $notes, string $error = '', array $form = []): string
{
    ob_start();
    if ($notes === []) {
        echo '<p>No notes yet. Write the first one below.</p>';
    } else {
        echo '<ul class="notes">';
        foreach ($notes as $note) {
            echo '<li><a href="', h(url('notes/' . $note['id'])), '">', h($note['title']), '</a>';
            if ($note['file'] !== null) {
                echo ' <span class="file">(', h($note['file']), ')</span>';
            }
            echo ' <small>', h($note['created']), ' UTC</small></li>';
        }
        echo '</ul>';
    }
    ?>
<h2>New note</h2>
<?php if ($error !== ''): ?>
<p class="error"><?= h($error) ?></p>
<?php endif; ?>
<form method="post" action="<?= h(url('notes')) ?>" enctype="multipart/form-data">
  <input type="hidden" name="token" value="<?= h($_SESSION['token']) ?>">
  <p><label>Title<br><input name="title" maxlength="200" required value="<?= h($form['title'] ?? '') ?>"></label></p>
  <p><label>Text<br><textarea name="body" rows="5" cols="60"><?= h($form['body'] ?? '') ?></textarea></label></p>
  <p><label>Attachment (optional, up to 1 MB)<br><input type="file" name="attachment"></label></p>
  <p><button type="submit">Save note</button></p>
</form>
<?php
    return ob_get_clean();
}

function note_view(array $note): string
{
    ob_start();
    ?>
<p><small>Written <?= h($note['created']) ?> UTC</small></p>
<div class="body"><?= nl2br(h($note['body'])) ?></div>
<?php if ($note['file'] !== null): ?>
<p>Attachment: <a href="<?= h(url('notes/' . $note['id'] . '/file')) ?>"><?= h($note['file']) ?></a>
  (<?= (int)$note['file_size'] ?> bytes)</p>
<?php endif; ?>
<form method="post" action="<?= h(url('notes/' . $note['id'] . '/delete')) ?>">
  <input type="hidden" name="token" value="<?= h($_SESSION['token']) ?>">
  <button type="submit">Delete this note</button>
</form>
<?php
    return ob_get_clean();
}

function about_view(): string
{
    $rewritten = isset($_SERVER['REDIRECT_URL']) ? 'yes' : 'no';
    return '<p>A small PHP application run by Quorvel through php-cgi: a front controller '
        . '(<code>index.php?route=...</code>), a session cookie, forms that redirect after saving, '
        . 'file uploads and an SQLite database kept in the project\'s data folder.</p>'
        . '<p>This request came through the rewrite rules: ' . $rewritten . '.</p>'
        . '<p>Session cookie: <code>' . h(session_name()) . '</code>.</p>';
}
