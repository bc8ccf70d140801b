<?php
// The notes and their attachments in SQLite. Every value reaches SQL as a bound parameter.
if (!defined('NOTES_APP')) {
    http_response_code(404);
    exit;
}

function list_notes(SQLite3 $db): array
{
    $result = $db->query('SELECT n.id, n.title, n.created, a.name AS file
        FROM notes n LEFT JOIN attachments a ON a.note_id = n.id ORDER BY n.id DESC');
    $notes = [];
    while ($row = $result->fetchArray(SQLITE3_ASSOC)) {
        $notes[] = $row;
    }
    return $notes;
}

function find_note(SQLite3 $db, int $id): ?array
{
    $statement = $db->prepare('SELECT n.id, n.title, n.body, n.created, a.name AS file, a.size AS file_size
        FROM notes n LEFT JOIN attachments a ON a.note_id = n.id WHERE n.id = :id');
    $statement->bindValue(':id', $id, SQLITE3_INTEGER);
    $row = $statement->execute()->fetchArray(SQLITE3_ASSOC);
    return $row === false ? null : $row;
}

function create_note(SQLite3 $db, string $title, string $body, ?array $upload): int
{
    $db->exec('BEGIN');
    try {
        $statement = $db->prepare('INSERT INTO notes (title, body, created) VALUES (:title, :body, :created)');
        $statement->bindValue(':title', $title, SQLITE3_TEXT);
        $statement->bindValue(':body', $body, SQLITE3_TEXT);
        $statement->bindValue(':created', gmdate('Y-m-d H:i:s'), SQLITE3_TEXT);
        $statement->execute();
        $id = $db->lastInsertRowID();
        if ($upload !== null) {
            $attach = $db->prepare('INSERT INTO attachments (note_id, name, type, size, data)
                VALUES (:id, :name, :type, :size, :data)');
            $attach->bindValue(':id', $id, SQLITE3_INTEGER);
            $attach->bindValue(':name', $upload['name'], SQLITE3_TEXT);
            $attach->bindValue(':type', $upload['type'], SQLITE3_TEXT);
            $attach->bindValue(':size', strlen($upload['data']), SQLITE3_INTEGER);
            $attach->bindValue(':data', $upload['data'], SQLITE3_BLOB);
            $attach->execute();
        }
        $db->exec('COMMIT');
        return $id;
    } catch (Throwable $error) {
        $db->exec('ROLLBACK');
        throw $error;
    }
}

function delete_note(SQLite3 $db, int $id): void
{
    $statement = $db->prepare('DELETE FROM notes WHERE id = :id');
    $statement->bindValue(':id', $id, SQLITE3_INTEGER);
    $statement->execute();
}

function find_attachment(SQLite3 $db, int $id): ?array
{
    $statement = $db->prepare('SELECT name, type, data FROM attachments WHERE note_id = :id');
    $statement->bindValue(':id', $id, SQLITE3_INTEGER);
    $row = $statement->execute()->fetchArray(SQLITE3_ASSOC);
    return $row === false ? null : $row;
}

// The uploaded file of the form, checked; null when none was chosen. Throws with a message for
// the user when the upload cannot be kept.
function read_upload(string $field): ?array
{
    $file = $_FILES[$field] ?? null;
    if ($file === null || $file['error'] === UPLOAD_ERR_NO_FILE) {
        return null;
    }
    if ($file['error'] === UPLOAD_ERR_INI_SIZE || $file['error'] === UPLOAD_ERR_FORM_SIZE
        || $file['size'] > NOTES_MAX_UPLOAD_BYTES) {
        throw new InvalidArgumentException('The file is larger than 1 MB.');
    }
    if ($file['error'] !== UPLOAD_ERR_OK || !is_uploaded_file($file['tmp_name'])) {
        throw new InvalidArgumentException('The file could not be received.');
    }
    $name = preg_replace('/[\x00-\x1f\x7f\/\\\\]+/', '_', basename($file['name']));
    $finfo = new finfo(FILEINFO_MIME_TYPE);
    return [
        'name' => $name === '' ? 'attachment' : cut_text($name, 120),
        'type' => $finfo->file($file['tmp_name']) ?: 'application/octet-stream',
        'data' => file_get_contents($file['tmp_name']),
    ];
}
