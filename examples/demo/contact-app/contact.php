<?php
// The contact form's mail and the mail server's queue. The message goes out through PHP's mail(),
// which the [CGI0] section of http.ini points at the program's own SMTP server; the queue is the
// server's storage folder ([SMTP] StorageDir), read here to show what waits there. This file lies
// outside the web site and is included by www/contact.php only, after site-lib/forms.php.
if (!defined('CONTACT_APP')) {
    http_response_code(404);
    exit;
}

const CONTACT_TO = 'Quorvel demo <contact@quorvel-demo.example>';
// Every message is also kept in the site's archive: a recipient of the envelope that the
// message's own header never names.
const CONTACT_ARCHIVE = 'archive@quorvel-demo.example';
// The envelope sender, for bounces: mail()'s "-f" reaches msmtp as its --from.
const CONTACT_SENDER = 'contact-form@quorvel-demo.example';
const CONTACT_MAX_NAME = 100;
const CONTACT_MAX_SUBJECT = 150;
const CONTACT_MAX_MESSAGE = 5000;

// A header value as RFC 2047 encoded words when it is not plain ASCII: words of at most 45 bytes
// of UTF-8, never split inside a character, on folded lines.
function contact_header_text(string $text): string
{
    if (preg_match('/^[\x20-\x7E]*$/', $text)) {
        return $text;
    }
    $words = [];
    $word = '';
    foreach (preg_split('//u', $text, -1, PREG_SPLIT_NO_EMPTY) ?: [] as $character) {
        if (strlen($word . $character) > 45) {
            $words[] = $word;
            $word = '';
        }
        $word .= $character;
    }
    $words[] = $word;
    return implode("\r\n ", array_map(fn ($w) => '=?UTF-8?B?' . base64_encode($w) . '?=', $words));
}

// What the visitor typed, checked: the error text, or '' when it can be sent. Line breaks and
// control characters in the one-line fields would end a header early and are refused.
function contact_check(string $name, string $email, string $subject, string $message): string
{
    if (!preg_match('//u', $name . $email . $subject . $message)) {
        return 'The form sent text that is not UTF-8.';
    }
    if ($name === '' || text_length($name) > CONTACT_MAX_NAME || preg_match('/[\x00-\x1F\x7F]/', $name)) {
        return 'Please give your name (one line, at most ' . CONTACT_MAX_NAME . ' characters).';
    }
    if (filter_var($email, FILTER_VALIDATE_EMAIL) === false) {
        return 'Please give an e-mail address that a reply can go to.';
    }
    if ($subject === '' || text_length($subject) > CONTACT_MAX_SUBJECT || preg_match('/[\x00-\x1F\x7F]/', $subject)) {
        return 'Please give a subject (one line, at most ' . CONTACT_MAX_SUBJECT . ' characters).';
    }
    if (trim($message) === '' || text_length($message) > CONTACT_MAX_MESSAGE) {
        return 'Please write a message of at most ' . CONTACT_MAX_MESSAGE . ' characters.';
    }
    return '';
}

// Hands the message to mail(); true when the mail server took it. The text travels as
// quoted-printable UTF-8, so no line is too long for SMTP whatever was typed.
function contact_send(string $name, string $email, string $subject, string $message): bool
{
    $headers = [
        'From' => 'Quorvel demo contact form <' . CONTACT_SENDER . '>',
        'Reply-To' => contact_header_text($name) . ' <' . $email . '>',
        'Bcc' => CONTACT_ARCHIVE,
        'MIME-Version' => '1.0',
        'Content-Type' => 'text/plain; charset=UTF-8',
        'Content-Transfer-Encoding' => 'quoted-printable',
    ];
    $body = "Message from the contact form of the Quorvel demo\r\n"
        . "Name: $name\r\nE-mail: $email\r\n\r\n"
        . preg_replace('/\r\n|\r|\n/', "\r\n", $message) . "\r\n";
    return mail(CONTACT_TO, contact_header_text('Contact form: ' . $subject), quoted_printable_encode($body),
        $headers, '-f ' . CONTACT_SENDER);
}

// [SMTP] of http.ini as the program reads it: key names in any letter case, ##NAME## variables
// taken from the environment the program hands every CGI program.
function contact_mail_settings(): array
{
    $file = (string)getenv('QUORVEL_INIPATH');
    $sections = $file === '' ? false : @parse_ini_file($file, true, INI_SCANNER_RAW);
    $settings = [];
    foreach ($sections ?: [] as $section => $keys) {
        if (strtolower($section) === 'smtp' && is_array($keys)) {
            foreach ($keys as $key => $value) {
                $settings[strtolower($key)] = trim(preg_replace_callback('/##([A-Z0-9_]+)##/i',
                    fn ($m) => (string)getenv(strtoupper($m[1])), (string)$value));
            }
        }
    }
    return $settings;
}

// The messages waiting in the server's storage folder, oldest first: from each envelope file
// (smtp_<id>.env: "key value" lines) its sender, recipients, attempts and last error, and the
// subject from the stored message's header.
function contact_queue(string $folder): array
{
    $queue = [];
    foreach (glob(rtrim(str_replace('\\', '/', $folder), '/') . '/smtp_*.env') ?: [] as $envelopeFile) {
        $entry = ['from' => '', 'to' => [], 'received' => 0, 'attempts' => 0, 'next' => 0, 'error' => '', 'subject' => ''];
        foreach (@file($envelopeFile, FILE_IGNORE_NEW_LINES) ?: [] as $line) {
            [$key, $value] = array_pad(explode(' ', $line, 2), 2, '');
            if ($key === 'to') {
                $entry['to'][] = $value;
            } elseif (in_array($key, ['from', 'error'], true)) {
                $entry[$key] = $value;
            } elseif (in_array($key, ['received', 'attempts', 'next'], true)) {
                $entry[$key] = (int)$value;
            }
        }
        $message = @fopen(substr($envelopeFile, 0, -4) . '.tmp', 'rb');
        if ($message === false) {
            continue;  // delivered meanwhile
        }
        $header = '';
        while (($line = fgets($message, 2000)) !== false && rtrim($line, "\r\n") !== '') {
            $header .= $line;
        }
        fclose($message);
        if (preg_match('/^Subject:(.*(?:\r?\n[ \t].*)*)/mi', $header, $found)) {
            $subject = preg_replace('/\r?\n[ \t]/', ' ', trim($found[1]));
            $entry['subject'] = function_exists('iconv_mime_decode') ? (string)iconv_mime_decode($subject, 0, 'UTF-8') : $subject;
        }
        $queue[] = $entry;
    }
    usort($queue, fn ($a, $b) => $a['received'] <=> $b['received']);
    return $queue;
}
