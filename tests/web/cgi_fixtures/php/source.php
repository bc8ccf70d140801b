<?php
// SOURCE-MARKER: this comment is only seen when the source is shown.
header('Content-Type: text/plain');
echo 'allow_url_include=', ini_get('allow_url_include') ? '1' : '0', "\n";
echo 'query=', $_SERVER['QUERY_STRING'], "\n";
echo 'argv=', isset($_SERVER['argv']) ? implode(' ', $_SERVER['argv']) : '', "\n";
