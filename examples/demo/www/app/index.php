<?php
// Front controller of the notes application: every page is index.php?route=..., and the
// site's rewrite rules map /app/notes/12 to index.php?route=notes/12.
define('NOTES_APP', true);
// The application's code lives beside the web site, never inside it: the server runs this file,
// and nothing can ask it for the rest. The page parts come from the site's shared includes.
define('NOTES_CODE', dirname(__DIR__, 2) . '/notes-app');
define('SITE_INCLUDES', dirname(__DIR__) . '/includes');
require NOTES_CODE . '/bootstrap.php';
require NOTES_CODE . '/notes.php';
require NOTES_CODE . '/views.php';

$data = data_folder();
start_session($data);
$db = open_database($data);

$route = trim((string)($_GET['route'] ?? ''), '/');
$method = $_SERVER['REQUEST_METHOD'] ?? 'GET';
$parts = $route === '' ? ['notes'] : explode('/', $route);

if ($parts === ['notes'] && $method === 'POST') {
    require_token();
    $title = trim((string)($_POST['title'] ?? ''));
    $body = trim((string)($_POST['body'] ?? ''));
    try {
        if ($title === '') {
            throw new InvalidArgumentException('Please give the note a title.');
        }
        $id = create_note($db, cut_text($title, 200), $body, read_upload('attachment'));
    } catch (InvalidArgumentException $error) {
        http_response_code(422);
        render_page('Notes', note_list_view(list_notes($db), $error->getMessage(), $_POST));
        exit;
    }
    flash('Note saved.');
    redirect_to('notes/' . $id);
}

if ($parts === ['notes']) {
    render_page('Notes', note_list_view(list_notes($db)));
    exit;
}

if ($parts === ['about']) {
    render_page('About', about_view());
    exit;
}

if ($parts[0] === 'notes' && ctype_digit($parts[1] ?? '') && count($parts) <= 3) {
    $id = (int)$parts[1];
    $action = $parts[2] ?? '';
    $note = find_note($db, $id);
    if ($note !== null && $action === '' && $method === 'GET') {
        render_page($note['title'], note_view($note));
        exit;
    }
    if ($note !== null && $action === 'delete' && $method === 'POST') {
        require_token();
        delete_note($db, $id);
        flash('Note deleted.');
        redirect_to('notes');
    }
    if ($note !== null && $action === 'file' && $method === 'GET') {
        $file = find_attachment($db, $id);
        if ($file !== null) {
            header('Content-Type: ' . $file['type']);
            header('X-Content-Type-Options: nosniff');
            $ascii = preg_replace('/[^A-Za-z0-9._-]+/', '_', $file['name']);
            header("Content-Disposition: attachment; filename=\"$ascii\"; filename*=UTF-8''"
                . rawurlencode($file['name']));
            echo $file['data'];
            exit;
        }
    }
}

http_response_code(404);
render_page('Not found', '<p>There is no such page. <a href="' . h(url('notes')) . '">Back to the notes</a>.</p>');
