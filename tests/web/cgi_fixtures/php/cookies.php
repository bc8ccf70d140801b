<?php
// Two cookies, a redirect with the status the script chose, and the request's own data.
setcookie('first', 'one');
setcookie('second', 'two');
if (isset($_GET['go'])) {
    header('Location: /cookies.php?landed=1', true, 303);
    exit;
}
header('Content-Type: text/plain; charset=UTF-8');
echo 'method=', $_SERVER['REQUEST_METHOD'], "\n";
echo 'post=', json_encode($_POST), "\n";
echo 'cookie=', json_encode($_COOKIE), "\n";
echo 'path_info=', $_SERVER['PATH_INFO'] ?? '', "\n";
echo 'script=', $_SERVER['SCRIPT_NAME'], "\n";
