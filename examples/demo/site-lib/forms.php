<?php
// What the demo's pages with a form share: escaping for HTML, the length of UTF-8 text, and the
// check that a form was posted from this site. Outside the web site; included by the pages only.
if (!defined('SITE_LIB')) {
    http_response_code(404);
    exit;
}

function h(?string $text): string
{
    return htmlspecialchars((string)$text, ENT_QUOTES | ENT_SUBSTITUTE, 'UTF-8');
}

// Characters of UTF-8 text (without the mbstring extension, which the demo does not need).
function text_length(string $text): int
{
    $count = preg_match_all('/./us', $text);
    return $count === false ? strlen($text) : $count;
}

// A form posted by a page of another site is refused: browsers name the page it came from (the
// server hands CGI programs the Referer, not the Origin field).
function same_origin(): bool
{
    $referer = $_SERVER['HTTP_REFERER'] ?? '';
    if ($referer === '') {
        return true;
    }
    $parts = parse_url($referer);
    $host = ($parts['host'] ?? '') . (isset($parts['port']) ? ':' . $parts['port'] : '');
    return $host === ($_SERVER['HTTP_HOST'] ?? '');
}
