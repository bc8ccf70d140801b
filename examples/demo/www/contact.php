<?php
// A contact form whose message leaves through PHP's mail(): PHP hands it to msmtp, msmtp to the
// program's SMTP server ([SMTP] of http.ini), which keeps it and passes it on to its smart host.
// Below the form, the mail server's queue: what has not left yet.
define('CONTACT_APP', true);
define('SITE_LIB', true);
require dirname(__DIR__) . '/site-lib/forms.php';
require dirname(__DIR__) . '/contact-app/contact.php';

$fields = ['name' => '', 'email' => '', 'subject' => '', 'message' => ''];
$error = '';
$sent = false;
if (($_SERVER['REQUEST_METHOD'] ?? 'GET') === 'POST') {
    foreach ($fields as $field => $unused) {
        $value = $_POST[$field] ?? '';
        $fields[$field] = is_string($value) ? trim($value) : '';
    }
    if (!same_origin()) {
        http_response_code(403);
        $error = 'This form only sends messages from this site.';
    } elseif (($error = contact_check($fields['name'], $fields['email'], $fields['subject'], $fields['message'])) !== '') {
        http_response_code(400);
    } elseif (!contact_send($fields['name'], $fields['email'], $fields['subject'], $fields['message'])) {
        http_response_code(503);
        $error = 'The mail server did not take the message. The log of the program says why (see the status page).';
    } else {
        $sent = true;
        $fields = array_map(fn () => '', $fields);
    }
}

$settings = contact_mail_settings();
$port = (string)getenv('QUORVEL_SMTPSERVER_PORT');
$smartHost = ($settings['serverviasmtp.host'] ?? '') . ':' . ($settings['serverviasmtp.port'] ?? '25');
$storage = $settings['storagedir'] ?? '';
$queue = $storage === '' ? [] : contact_queue($storage);
?>
<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Contact (mail) - Quorvel demo</title>
<link rel="stylesheet" href="/style.css">
<link rel="icon" href="/favicon.ico">
</head>
<body>
<?php readfile(__DIR__ . '/includes/header.htm'); ?>
<main>
<h1>Contact</h1>
<p class="lead">This form sends its message with PHP's <code>mail()</code>. PHP hands it to
<code>msmtp</code>, which passes it to the program's own SMTP server on port
<strong><?= h($port) ?></strong>; the server keeps it in its queue and forwards it to its smart
host, <code><?= h($smartHost) ?></code>.</p>
<p class="notice">The demo has no real mail server to forward to, and a test message should never
reach a real person: nothing listens at <code><?= h($smartHost) ?></code>, so the messages wait in
the queue below and are tried again now and then. To watch one leave, run
<code>python3 -m aiosmtpd -n -l <?= h($smartHost) ?></code> and send the form again.</p>
<?php if ($error !== ''): ?>
<p class="bad"><?= h($error) ?></p>
<?php endif; ?>
<?php if ($sent): ?>
<p class="ok">Your message was handed to the mail server.</p>
<?php endif; ?>

<form method="post" action="/contact.php">
  <p><label>Your name <input name="name" required maxlength="<?= CONTACT_MAX_NAME ?>" value="<?= h($fields['name']) ?>"></label></p>
  <p><label>Your e-mail address <input name="email" type="email" required value="<?= h($fields['email']) ?>"></label></p>
  <p><label>Subject <input name="subject" required maxlength="<?= CONTACT_MAX_SUBJECT ?>" value="<?= h($fields['subject']) ?>"></label></p>
  <p><label>Message <textarea name="message" rows="5" required maxlength="<?= CONTACT_MAX_MESSAGE ?>"><?= h($fields['message']) ?></textarea></label></p>
  <p><button type="submit">Send</button></p>
</form>

<h2>The mail server's queue</h2>
<?php if ($queue === []): ?>
<p>No message is waiting<?= $storage === '' ? '' : ' in <code>' . h($storage) . '</code>' ?>.</p>
<?php else: ?>
<p><?= count($queue) ?> message(s) wait in <code><?= h($storage) ?></code>.</p>
<table class="facts">
  <tr><th>Subject</th><th>Envelope</th><th>Delivery</th></tr>
<?php foreach ($queue as $waiting): ?>
  <tr><td class="queued-subject"><?= h($waiting['subject']) ?></td>
      <td>from <?= h($waiting['from']) ?><br>to <?= h(implode(', ', $waiting['to'])) ?></td>
      <td><?= $waiting['attempts'] === 0 ? 'not tried yet' : (int)$waiting['attempts'] . ' attempt(s), the last: ' . h($waiting['error']) ?>
<?php if ($waiting['next'] > 0): ?>
        <br>next attempt at <?= h(date('H:i:s', $waiting['next'])) ?>
<?php endif; ?>
      </td></tr>
<?php endforeach; ?>
</table>
<?php endif; ?>
</main>
<?php readfile(__DIR__ . '/includes/footer.htm'); ?>
</body>
</html>
